#include "core/backup/keybag.hpp"

#include <string>
#include <vector>

namespace parlivo::backup {

namespace {

/// The password wraps the class keys that carry this bit of WRAP.
constexpr std::uint32_t kWrappedByPasscode = 2;

std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (const unsigned char c : bytes.substr(0, 4)) value = (value << 8) | c;
  return value;
}

struct WrappedClassKey {
  std::uint32_t protection_class = 0;
  std::uint32_t wrap = 0;
  std::string wrapped;
};

struct ParsedKeybag {
  std::string dpsl, salt;
  std::uint32_t dpic = 0, iter = 0;
  std::vector<WrappedClassKey> classes;
};

std::optional<ParsedKeybag> parse_keybag(std::string_view bytes) {
  ParsedKeybag keybag;
  WrappedClassKey* current = nullptr;
  bool keybag_uuid_seen = false;
  while (!bytes.empty()) {
    if (bytes.size() < 8) return std::nullopt;
    const std::string_view tag = bytes.substr(0, 4);
    const std::uint32_t length = big_endian(bytes.substr(4, 4));
    if (length > bytes.size() - 8) return std::nullopt;
    const std::string_view value = bytes.substr(8, length);
    bytes.remove_prefix(8 + length);
    const auto integer = [&]() -> std::optional<std::uint32_t> {
      if (value.size() != 4) return std::nullopt;
      return big_endian(value);
    };
    // The first UUID is the keybag's own; each later one starts the records of a class key.
    if (tag == "UUID") {
      if (keybag_uuid_seen) {
        keybag.classes.emplace_back();
        current = &keybag.classes.back();
      }
      keybag_uuid_seen = true;
    } else if (tag == "CLAS" && current) {
      const auto v = integer();
      if (!v) return std::nullopt;
      current->protection_class = *v;
    } else if (tag == "WRAP" && current) {
      const auto v = integer();
      if (!v) return std::nullopt;
      current->wrap = *v;
    } else if (tag == "WPKY" && current) {
      current->wrapped = std::string(value);
    } else if (tag == "SALT" && !current) {
      keybag.salt = std::string(value);
    } else if (tag == "DPSL" && !current) {
      keybag.dpsl = std::string(value);
    } else if ((tag == "ITER" || tag == "DPIC") && !current) {
      const auto v = integer();
      if (!v) return std::nullopt;
      (tag == "ITER" ? keybag.iter : keybag.dpic) = *v;
    }
  }
  if (keybag.salt.empty() || keybag.iter == 0 || keybag.classes.empty()) return std::nullopt;
  return keybag;
}

}  // namespace

std::optional<ClassKeys> unlock_keybag(std::string_view bytes, std::string_view password,
                                       KeybagError* error) {
  const auto keybag = parse_keybag(bytes);
  if (!keybag) {
    *error = KeybagError::malformed;
    return std::nullopt;
  }
  // Backups made before the second derivation existed have no DPSL: the password goes to the
  // SHA-1 derivation as it is.
  std::optional<SecretBytes> first;
  if (!keybag->dpsl.empty()) {
    first = pbkdf2_sha256(password, keybag->dpsl, keybag->dpic);
    if (!first) {
      *error = KeybagError::malformed;
      return std::nullopt;
    }
  }
  const auto passcode_key =
      pbkdf2_sha1(first ? first->view() : password, keybag->salt, keybag->iter);
  if (!passcode_key) {
    *error = KeybagError::malformed;
    return std::nullopt;
  }
  ClassKeys keys;
  for (const auto& wrapped : keybag->classes) {
    if ((wrapped.wrap & kWrappedByPasscode) == 0 || wrapped.wrapped.empty()) continue;
    auto key = unwrap_key(passcode_key->view(), wrapped.wrapped);
    if (!key) {
      *error = KeybagError::wrong_password;
      return std::nullopt;
    }
    keys.insert_or_assign(wrapped.protection_class, std::move(*key));
  }
  if (keys.empty()) {
    *error = KeybagError::malformed;
    return std::nullopt;
  }
  return keys;
}

std::optional<SecretBytes> unwrap_stored_key(const ClassKeys& keys, std::string_view stored) {
  if (stored.size() < 4) return std::nullopt;
  std::uint32_t protection_class = 0;
  for (int i = 3; i >= 0; --i) {
    protection_class = (protection_class << 8) | static_cast<unsigned char>(stored[i]);
  }
  const auto key = keys.find(protection_class);
  if (key == keys.end()) return std::nullopt;
  return unwrap_key(key->second.view(), stored.substr(4));
}

}  // namespace parlivo::backup
