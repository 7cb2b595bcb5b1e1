#include "core/store/row_block.hpp"

#include <algorithm>

#include "core/store/column_reader.hpp"
#include "core/store/history_statement.hpp"

namespace parlivo::store {

std::expected<void, StoreError> take_row(sqlite3_stmt* row, std::optional<std::int64_t>& previous,
                                         RowBlock& block) {
  const auto rowid = integer(row, message_rowid_column);
  if (!rowid) return std::unexpected(rowid.error());
  // Written in place; a row that breaks a rule fails the whole read, so the block it is left
  // in is never mapped.
  TakenRow& taken = block.rows.emplace_back();
  taken.message_rowid = *rowid;
  taken.starts_message = previous != *rowid;
  previous = *rowid;
  if (taken.starts_message) {
    const auto plain = optional_bytes(row, text_column);
    const auto raw_date = integer(row, date_column);
    const auto is_from_me = integer(row, is_from_me_column);
    const auto handle = optional_bytes(row, handle_column);
    if (!plain || !raw_date || !is_from_me || !handle || !*handle) {
      return std::unexpected(StoreError::malformed_row);
    }
    if (*plain) {
      taken.has_text = true;
      taken.text = block.keep(**plain);
    }
    // The body is read only when the text is blank, which the mapping tells once the text is
    // decoded; a visible ASCII character, which no decoding or trimming removes, tells it here.
    if (!*plain || !std::ranges::any_of(**plain, [](char c) { return c > ' ' && c < '\x7F'; })) {
      if (const auto body = lenient_blob(row, attributed_body_column)) {
        taken.has_body = true;
        taken.body = block.keep(*body);
      }
    }
    taken.date = *raw_date;
    taken.from_me = *is_from_me == 1;
    if (!taken.from_me) taken.handle = block.keep(**handle);
  }

  const auto is_null = [row](int column) {
    return sqlite3_value_type(sqlite3_column_value(row, column)) == SQLITE_NULL;
  };
  // Without an attachment row (most messages) the one ROWID column tells it. A join to a row
  // that is gone gives no attachment either: a placeholder there would name no file.
  if (!is_null(attachment_rowid_column) &&
      !(is_null(filename_column) && is_null(transfer_name_column) && is_null(mime_type_column) &&
        is_null(uti_column))) {
    const auto id = integer(row, attachment_rowid_column);
    const auto filename = any_value_bytes(row, filename_column);
    const auto transfer_name = any_value_bytes(row, transfer_name_column);
    const auto mime_type = any_value_bytes(row, mime_type_column);
    const auto uti = any_value_bytes(row, uti_column);
    if (!id || !filename || !transfer_name || !mime_type || !uti) {
      return std::unexpected(StoreError::malformed_row);
    }
    taken.has_attachment = true;
    block.attachments.push_back(TakenAttachment{.id = *id,
                                                .filename = block.keep(*filename),
                                                .transfer_name = block.keep(*transfer_name),
                                                .mime_type = block.keep(*mime_type),
                                                .uti = block.keep(*uti)});
  }
  return {};
}

}  // namespace parlivo::store
