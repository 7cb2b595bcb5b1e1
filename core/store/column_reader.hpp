#pragma once

// Typed reads of one result column, shared by the store's queries. Private to the store: it
// speaks SQLite. Views point into SQLite's row buffer and live until the next step.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/text.hpp"
#include "core/store/database.hpp"

namespace parlivo::store {

// Each column is fetched once, with sqlite3_column_value, and read through that value: every
// sqlite3_column_* call does the statement's bookkeeping again, which weighs on a read of a
// hundred thousand rows. The value is only used on the connection's thread, before the next step.

// Texts come back as valid UTF-8 whatever bytes were stored: each malformed sequence becomes
// U+FFFD, so that one value someone else wrote cannot make a whole listing or conversation
// unreadable.

/// The stored bytes of a TEXT or BLOB value (which a column declared TEXT still accepts from
/// whoever wrote the row), unconverted, as a view; NULL gives nothing; a number breaks the row.
inline std::expected<std::optional<std::string_view>, StoreError> optional_bytes(sqlite3_stmt* row,
                                                                                 int column) {
  sqlite3_value* value = sqlite3_column_value(row, column);
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::unexpected(StoreError::malformed_row);
  // Asked as a blob, SQLite hands the bytes over unconverted whatever their storage type.
  const void* bytes = sqlite3_value_blob(value);
  const int size = sqlite3_value_bytes(value);
  if (size == 0) return std::string_view();
  if (bytes == nullptr || size < 0) return std::unexpected(StoreError::malformed_row);
  return std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

/// `bytes` as valid UTF-8: themselves when they are, else their lossy decoding, kept in
/// `decoded`. Only a malformed value is copied.
inline std::string_view valid_text(std::string_view bytes, std::string& decoded) {
  if (text::is_valid_utf8(bytes)) return bytes;
  decoded = text::decode_lossy(bytes);
  return decoded;
}

/// NULL gives nothing; TEXT or BLOB is decoded lossily from its bytes; a number breaks the row.
inline std::expected<std::optional<std::string>, StoreError> optional_text(sqlite3_stmt* row,
                                                                           int column) {
  const auto bytes = optional_bytes(row, column);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  return text::decode_lossy(**bytes);
}

/// TEXT or BLOB, decoded lossily; anything else (NULL included) breaks the row.
inline std::expected<std::string, StoreError> required_text(sqlite3_stmt* row, int column) {
  auto value = optional_text(row, column);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(StoreError::malformed_row);
  return std::move(**value);
}

/// Any stored value in its text form (numbers as SQLite writes them, a BLOB's bytes), NULL as
/// the empty text, unchecked: pass it through valid_text before showing it. For columns whose
/// declared type is not enforced and whose every value is data to show. Only a failure of SQLite
/// to hand the value over breaks the row.
inline std::expected<std::string_view, StoreError> any_value_bytes(sqlite3_stmt* row, int column) {
  sqlite3_value* value = sqlite3_column_value(row, column);
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::string_view();
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int size = sqlite3_value_bytes(value);
  if (size == 0) return std::string_view();
  if (bytes == nullptr || size < 0) return std::unexpected(StoreError::malformed_row);
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

/// INTEGER; anything else (NULL included) breaks the row.
inline std::expected<std::int64_t, StoreError> integer(sqlite3_stmt* row, int column) {
  sqlite3_value* value = sqlite3_column_value(row, column);
  if (sqlite3_value_type(value) != SQLITE_INTEGER)
    return std::unexpected(StoreError::malformed_row);
  return sqlite3_value_int64(value);
}

/// The bytes of a BLOB; anything else, or a read problem, gives nothing and never breaks the row.
inline std::optional<std::string_view> lenient_blob(sqlite3_stmt* row, int column) {
  sqlite3_value* value = sqlite3_column_value(row, column);
  if (sqlite3_value_type(value) != SQLITE_BLOB) return std::nullopt;
  const void* bytes = sqlite3_value_blob(value);
  const int size = sqlite3_value_bytes(value);
  if (size == 0) return std::string_view();
  // A null pointer with a size means SQLite could not hand the bytes over (out of memory).
  if (bytes == nullptr || size < 0) return std::nullopt;
  return std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

}  // namespace parlivo::store
