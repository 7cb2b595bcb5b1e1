#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// The property lists of a phone backup (Info.plist, Status.plist, Manifest.plist, the archived
/// record of each file), XML or binary, read through libplist.
namespace parlivo::backup {

struct PropertyListFree {
  void operator()(void* node) const noexcept;
};
/// One parsed property list, freed with everything under it.
using PropertyList = std::unique_ptr<void, PropertyListFree>;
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

/// For an archived object graph (NSKeyedArchiver): the root object, and the object a member
/// of an archived object refers to by its UID; nullptr when the graph does not hold it.
PropertyNode archived_root(PropertyNode archive);
PropertyNode archived_reference(PropertyNode archive, PropertyNode object, const char* key);

}  // namespace parlivo::backup
