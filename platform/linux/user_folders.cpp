#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/linux/contacts_linux.hpp"

namespace parlivo::contacts {

namespace {

namespace fs = std::filesystem;

/// An absolute folder from the environment variable, or HOME joined with `fallback`.
std::optional<fs::path> user_folder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && fs::path(value).is_absolute()) {
    return fs::path(value);
  }
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    return fs::path(home) / fallback;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AddressBookLocation> user_address_book_location() {
  const auto data = user_folder("XDG_DATA_HOME", ".local/share");
  const auto config = user_folder("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return std::nullopt;
  return AddressBookLocation{*data / "parlivo" / "contacts",
                             *config / "parlivo" / "contacts-authorization"};
}

}  // namespace parlivo::contacts
