#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/database.hpp"

/// The rows of the history query as taken from SQLite, a block at a time.
namespace parlivo::store {

// Where a value's bytes lie in the byte buffer of the block that holds its row.
struct ByteSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// An attachment row's columns as taken.
struct TakenAttachment {
  std::int64_t id;
  ByteSpan filename;
  ByteSpan transfer_name;
  ByteSpan mime_type;
  ByteSpan uti;
};

// One row of the history query as taken from SQLite: checked against the column rules, its
// values copied, so that it can be mapped once SQLite has moved on to the next row. The
// message's own columns are taken from the first row of each message only. Kept small: every
// row is written by one thread and read by another.
struct TakenRow {
  std::int64_t message_rowid;
  std::int64_t date;
  ByteSpan text;
  // A readable BLOB only: anything else stored there means no archived body.
  ByteSpan body;
  // The handle's stored bytes; none for the user's own messages, which do not name one.
  ByteSpan handle;
  bool starts_message;
  bool from_me;
  bool has_text;
  bool has_body;
  // The row's attachment is the next one of the block's attachments.
  bool has_attachment;
};

// Taken rows, their attachments and the bytes of their values: the unit handed from the thread
// that steps the statement to the one that maps the rows.
class RowBlock {
 public:
  // Enough rows that handing a block over, which may wake the other thread, stays rare; few
  // enough that the blocks in flight stay small whatever the conversation.
  static constexpr std::size_t kRows = 2048;
  static constexpr std::size_t kBytes = 512 * 1024;

  bool full() const { return rows.size() >= kRows || bytes_.size() >= kBytes; }

  ByteSpan keep(std::string_view value) {
    const ByteSpan span{.offset = bytes_.size(), .size = value.size()};
    bytes_.append(value);
    return span;
  }
  std::string_view view(ByteSpan span) const {
    return std::string_view(bytes_).substr(span.offset, span.size);
  }
  void clear() {
    rows.clear();
    attachments.clear();
    // One huge value would otherwise keep its room until the end of the read.
    if (bytes_.capacity() > 8 * kBytes) bytes_ = {};
    bytes_.clear();
  }

  std::vector<TakenRow> rows;
  std::vector<TakenAttachment> attachments;

 private:
  std::string bytes_;
};

// Takes the current row of the history query into `block`. `previous` is the message of
// the row taken before, if any.
std::expected<void, StoreError> take_row(sqlite3_stmt* row, std::optional<std::int64_t>& previous,
                                         RowBlock& block);

}  // namespace parlivo::store
