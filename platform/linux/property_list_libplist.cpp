#include <plist/plist.h>

#include <cstdlib>
#include <limits>

#include "core/backup/property_list.hpp"

namespace parlivo::backup {

namespace {

/// Seconds from 1970-01-01 to 2001-01-01, the epoch of property list dates.
constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;

plist_t typed_member(PropertyNode node, const char* key, plist_type type) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DICT) return nullptr;
  plist_t item = plist_dict_get_item(node, key);
  if (item == nullptr || plist_get_node_type(item) != type) return nullptr;
  return item;
}

}  // namespace

void free_property_list(void* node) noexcept {
  plist_free(node);
}

std::optional<PropertyList> parse_property_list(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  return PropertyList(root);
}

std::optional<std::string> string_member(PropertyNode node, const char* key) {
  plist_t item = typed_member(node, key, PLIST_STRING);
  if (item == nullptr) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(item, &text);
  if (text == nullptr) return std::nullopt;
  std::string value(text);
  std::free(text);
  return value;
}

std::optional<std::string> data_member(PropertyNode node, const char* key) {
  plist_t item = typed_member(node, key, PLIST_DATA);
  if (item == nullptr) return std::nullopt;
  char* bytes = nullptr;
  std::uint64_t length = 0;
  plist_get_data_val(item, &bytes, &length);
  if (bytes == nullptr) return std::string();
  std::string value(bytes, static_cast<std::size_t>(length));
  std::free(bytes);
  return value;
}

std::optional<bool> bool_member(PropertyNode node, const char* key) {
  plist_t item = typed_member(node, key, PLIST_BOOLEAN);
  if (item == nullptr) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(item, &value);
  return value != 0;
}

std::optional<std::uint64_t> integer_member(PropertyNode node, const char* key) {
  plist_t item = typed_member(node, key, PLIST_UINT);
  if (item == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(item, &value);
  return value;
}

std::optional<std::int64_t> date_member(PropertyNode node, const char* key) {
  plist_t item = typed_member(node, key, PLIST_DATE);
  if (item == nullptr) return std::nullopt;
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
  plist_get_date_val(item, &seconds, &microseconds);
  return static_cast<std::int64_t>(seconds) + kSecondsFrom1970To2001;
}

PropertyNode dictionary_member(PropertyNode node, const char* key) {
  return typed_member(node, key, PLIST_DICT);
}

namespace {

PropertyNode archived_object(PropertyNode archive, plist_t uid) {
  if (uid == nullptr || plist_get_node_type(uid) != PLIST_UID) return nullptr;
  plist_t objects = typed_member(archive, "$objects", PLIST_ARRAY);
  if (objects == nullptr) return nullptr;
  std::uint64_t index = 0;
  plist_get_uid_val(uid, &index);
  if (index >= plist_array_get_size(objects)) return nullptr;
  return plist_array_get_item(objects, static_cast<std::uint32_t>(index));
}

/// For an archived object graph (NSKeyedArchiver): its root object.
PropertyNode archived_root(PropertyNode archive) {
  plist_t top = typed_member(archive, "$top", PLIST_DICT);
  if (top == nullptr) return nullptr;
  return archived_object(archive, plist_dict_get_item(top, "root"));
}

/// The object a member of an archived object refers to by its UID.
PropertyNode archived_reference(PropertyNode archive, PropertyNode object, const char* key) {
  return archived_object(archive, typed_member(object, key, PLIST_UID));
}

}  // namespace

std::optional<FileRecord> read_file_record(std::string_view bytes) {
  const auto archive = parse_property_list(bytes);
  if (!archive) return std::nullopt;
  const PropertyNode root = archived_root(archive->get());
  if (root == nullptr) return std::nullopt;
  FileRecord record;
  record.size = integer_member(root, "Size");
  record.protection_class = integer_member(root, "ProtectionClass");
  record.encryption_key =
      data_member(archived_reference(archive->get(), root, "EncryptionKey"), "NS.data");
  return record;
}

}  // namespace parlivo::backup
