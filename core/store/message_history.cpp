#include "core/store/message_history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "core/store/column_reader.hpp"
#include "core/store/history_reader.hpp"
#include "core/store/history_statement.hpp"
#include "core/store/message_fields.hpp"
#include "core/store/row_block.hpp"
#include "core/store/row_pipe.hpp"

namespace parlivo::store {

std::expected<std::vector<ChatMessage>, StoreError> read_messages(const Database& db,
                                                                  std::string_view conversation_id,
                                                                  std::string_view self_name,
                                                                  bool filter_associated_messages,
                                                                  const HistorySelection* selection,
                                                                  StatementCache* statements) {
  // One of the two holds the statement until the read ends, finalized or given back reset.
  Statement own;
  StatementCache::Lent lent;
  if (statements) {
    auto statement =
        history_statement(*statements, db, conversation_id, filter_associated_messages, selection);
    if (!statement) return std::unexpected(statement.error());
    lent = std::move(*statement);
  } else {
    auto statement = history_statement(db, conversation_id, filter_associated_messages, selection);
    if (!statement) return std::unexpected(statement.error());
    own = std::move(*statement);
  }
  sqlite3_stmt* row = statements ? lent.get() : own.get();

  // Once for the whole read rather than per message: without TZ, each tzset looks at the
  // system's zone file again.
  tzset();
  HistoryReader reader(self_name);
  RowPipe pipe;
  {
    MappingThread mapping(reader, pipe);
    std::optional<std::int64_t> previous_rowid;
    RowBlock* block = pipe.block_to_fill();
    while (block != nullptr) {
      const int rc = sqlite3_step(row);
      if (rc == SQLITE_DONE) {
        mapping.send(block);
        break;
      }
      if (rc != SQLITE_ROW) return std::unexpected(StoreError::step_failed);
      if (auto taken = take_row(row, previous_rowid, *block); !taken) {
        return std::unexpected(taken.error());
      }
      if (block->full()) {
        mapping.send(block);
        block = pipe.block_to_fill();
      }
    }
    mapping.finish();
  }
  return reader.take_messages();
}

std::expected<std::vector<MessageCensus>, StoreError> census_messages(
    const Database& db, std::string_view conversation_id, bool filter_associated_messages,
    const HistorySelection* selection, const CensusProgress& complete) {
  auto statement = history_statement(db, conversation_id, filter_associated_messages, selection);
  if (!statement) return std::unexpected(statement.error());
  sqlite3_stmt* row = statement->get();
  std::vector<MessageCensus> census;
  std::size_t handed = 0;
  const auto hand = [&](std::size_t end) {
    if (complete && end > handed) complete(census, handed, end);
    handed = std::max(handed, end);
  };
  // The rows are taken by the read's own rules, a block at a time, and looked at at once: no
  // text, sender or date is kept.
  RowBlock block;
  std::string decoded_text;
  std::string decoded_filename;
  std::string decoded_transfer_name;
  std::string decoded_mime_type;
  std::string decoded_uti;
  const auto count_block = [&] {
    auto attachment = block.attachments.begin();
    for (const TakenRow& taken : block.rows) {
      if (taken.starts_message) {
        const bool has_text = has_message_text(
            taken.has_text ? std::optional(valid_text(block.view(taken.text), decoded_text))
                           : std::nullopt,
            taken.has_body ? std::optional(block.view(taken.body)) : std::nullopt);
        census.push_back(
            {.raw_date = taken.date, .rowid = taken.message_rowid, .has_text = has_text});
      }
      if (taken.has_attachment) {
        const TakenAttachment& found = *attachment++;
        AttachmentRef ref =
            attachment_ref(valid_text(block.view(found.filename), decoded_filename),
                           valid_text(block.view(found.transfer_name), decoded_transfer_name),
                           valid_text(block.view(found.mime_type), decoded_mime_type));
        ref.uti = valid_text(block.view(found.uti), decoded_uti);
        census.back().attachments.push_back(std::move(ref));
      }
    }
    block.clear();
  };
  std::optional<std::int64_t> previous_rowid;
  while (true) {
    const int rc = sqlite3_step(row);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(StoreError::step_failed);
    if (auto taken = take_row(row, previous_rowid, block); !taken) {
      return std::unexpected(taken.error());
    }
    // The rows of a message may straddle two blocks: its later attachments join it all the same,
    // so the last message counted is not complete yet.
    if (block.full()) {
      count_block();
      if (!census.empty()) hand(census.size() - 1);
    }
  }
  count_block();
  hand(census.size());
  return census;
}

}  // namespace parlivo::store
