/*
 * Reads property lists through CoreFoundation and hands their members out as standard C++ values.
 * Parsing passes on a root that carries one retain, which free_property_list gives back; the nodes
 * found below it are borrowed from their dictionary and must not be released by the caller. Each
 * accessor looks its key up through the same typed helper, so a node that is no dictionary, an
 * absent key and a value of another type all give the same empty answer.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <limits>
#include <vector>

#include "core/backup/property_list.hpp"

namespace parlivo::backup {

namespace {

/// Seconds from 1970-01-01 to 2001-01-01, CoreFoundation's reference date.
constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;

/// The member `key` of the dictionary `node` when it is of `type`.
CFTypeRef typed_member(PropertyNode node, const char* key, CFTypeID type) {
  // CFGetTypeID must not be given null, so null is tested first. This lets a caller pass on the
  // result of dictionary_member without checking it.
  if (node == nullptr || CFGetTypeID(node) != CFDictionaryGetTypeID()) return nullptr;
  CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
  if (name == nullptr) return nullptr;
  CFTypeRef item = CFDictionaryGetValue(static_cast<CFDictionaryRef>(node), name);
  // Only the lookup key was created here; the item still belongs to the dictionary.
  CFRelease(name);
  if (item == nullptr || CFGetTypeID(item) != type) return nullptr;
  return item;
}

}  // namespace

void free_property_list(void* node) noexcept {
  CFRelease(node);
}

std::optional<PropertyList> parse_property_list(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max())) {
    return std::nullopt;
  }
  // The data object borrows the caller's bytes: kCFAllocatorNull keeps CoreFoundation from freeing
  // a buffer it does not own.
  CFDataRef data =
      CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                  static_cast<CFIndex>(bytes.size()), kCFAllocatorNull);
  if (data == nullptr) return std::nullopt;
  CFPropertyListRef root = CFPropertyListCreateWithData(kCFAllocatorDefault, data,
                                                        kCFPropertyListImmutable, nullptr, nullptr);
  CFRelease(data);
  if (root == nullptr) return std::nullopt;
  return PropertyList(const_cast<void*>(root));
}

std::optional<std::string> string_member(PropertyNode node, const char* key) {
  const auto text = static_cast<CFStringRef>(typed_member(node, key, CFStringGetTypeID()));
  if (text == nullptr) return std::nullopt;
  const CFIndex length = CFStringGetLength(text);
  // The length counts UTF-16 units, and each can take up to three bytes in UTF-8: three units need
  // 9 bytes, plus 1 for the closing NUL.
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(capacity));
  if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  return std::string(buffer.data());
}

std::optional<std::string> data_member(PropertyNode node, const char* key) {
  const auto data = static_cast<CFDataRef>(typed_member(node, key, CFDataGetTypeID()));
  if (data == nullptr) return std::nullopt;
  // Built from pointer and length, so NUL bytes in the data are kept.
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<std::size_t>(CFDataGetLength(data)));
}

std::optional<bool> bool_member(PropertyNode node, const char* key) {
  const auto value = static_cast<CFBooleanRef>(typed_member(node, key, CFBooleanGetTypeID()));
  if (value == nullptr) return std::nullopt;
  return CFBooleanGetValue(value) != 0;
}

std::optional<std::uint64_t> integer_member(PropertyNode node, const char* key) {
  const auto number = static_cast<CFNumberRef>(typed_member(node, key, CFNumberGetTypeID()));
  // A number stored as floating point is refused even when its value is whole.
  if (number == nullptr || CFNumberIsFloatType(number)) return std::nullopt;
  SInt64 value = 0;
  if (!CFNumberGetValue(number, kCFNumberSInt64Type, &value) || value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::int64_t> date_member(PropertyNode node, const char* key) {
  const auto date = static_cast<CFDateRef>(typed_member(node, key, CFDateGetTypeID()));
  if (date == nullptr) return std::nullopt;
  // The fraction of a second is dropped before the shift: 86400.5, on 2001-01-02, gives 978393600.
  return static_cast<std::int64_t>(CFDateGetAbsoluteTime(date)) + kSecondsFrom1970To2001;
}

PropertyNode dictionary_member(PropertyNode node, const char* key) {
  return const_cast<void*>(typed_member(node, key, CFDictionaryGetTypeID()));
}

}  // namespace parlivo::backup
