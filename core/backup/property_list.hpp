#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/c_ptr.hpp"

/// The property lists of a phone backup (Info.plist, Status.plist, Manifest.plist, the archived
/// record of each file), XML or binary: read through libplist on Linux, CoreFoundation and
/// Foundation on macOS.
namespace parlivo::backup {

/// Frees a parsed property list with everything under it (each platform's own call).
void free_property_list(void* node) noexcept;
/// One parsed property list, freed with everything under it.
using PropertyList = c_ptr<void, free_property_list>;
/// A node inside a PropertyList, which owns it.
using PropertyNode = void*;

/// Parses XML or binary bytes; nothing for bytes that are neither.
std::optional<PropertyList> parse_property_list(std::string_view bytes);

/// The member `key` of a dictionary `node`, of the expected type; nothing when `node` is not a
/// dictionary, the key is absent or its value has another type.
std::optional<std::string> string_member(PropertyNode node, const char* key);
std::optional<std::string> data_member(PropertyNode node, const char* key);
std::optional<bool> bool_member(PropertyNode node, const char* key);
std::optional<std::uint64_t> integer_member(PropertyNode node, const char* key);
/// A date, as seconds since 1970-01-01T00:00:00Z.
std::optional<std::int64_t> date_member(PropertyNode node, const char* key);
PropertyNode dictionary_member(PropertyNode node, const char* key);

/// What the archived record of one file of a backup (an MBFile, archived by NSKeyedArchiver in
/// Manifest.db's `file` column) says of it; each member absent when the record lacks it.
struct FileRecord {
  std::optional<std::uint64_t> size{};
  std::optional<std::uint64_t> protection_class{};
  /// The protection class in four bytes, then the wrapped key (encrypted backups).
  std::optional<std::string> encryption_key{};
};

/// The record archived in `bytes`; nothing when they hold no archived MBFile.
std::optional<FileRecord> read_file_record(std::string_view bytes);

}  // namespace parlivo::backup
