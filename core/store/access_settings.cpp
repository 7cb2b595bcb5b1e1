#include "core/store/access_settings.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace parlivo::store {

namespace {

// The Full Disk Access pane: the form System Preferences used since macOS 10.14, still honoured
// by System Settings; and the form of the System Settings extensions from macOS 13 on.
constexpr std::string_view kFullDiskAccessPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
constexpr std::string_view kFullDiskAccessExtension =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
// The Privacy & Security page itself, where Full Disk Access is one row.
constexpr std::string_view kSecurityPane =
    "x-apple.systempreferences:com.apple.preference.security";
constexpr std::string_view kPrivacySecurityExtension =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension";

// The first macOS with System Settings and its extension addresses; the last release on which
// the older pane address is known to lead to Full Disk Access.
constexpr int kFirstSystemSettingsVersion = 13;
constexpr int kLastVersionKnownForPaneAddress = 15;

}  // namespace

std::vector<std::string_view> access_settings_addresses(int major_version) {
  if (major_version < kFirstSystemSettingsVersion) return {kFullDiskAccessPane, kSecurityPane};
  if (major_version <= kLastVersionKnownForPaneAddress) {
    return {kFullDiskAccessPane, kFullDiskAccessExtension, kPrivacySecurityExtension};
  }
  return {kFullDiskAccessExtension, kFullDiskAccessPane, kPrivacySecurityExtension};
}

bool open_first_address(std::span<const std::string_view> addresses,
                        const std::function<bool(std::string_view address)>& open_address) {
  for (const std::string_view address : addresses) {
    if (open_address(address)) return true;
  }
  return false;
}

std::expected<void, SettingsError> open_messages_access_settings(const char* opener_program) {
  std::string full_disk_access_page(kFullDiskAccessPane);
  char* program = const_cast<char*>(opener_program);
  char* argv[] = {program, full_disk_access_page.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, opener_program, nullptr, nullptr, argv, environ) != 0) {
    return std::unexpected(SettingsError::not_started);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(SettingsError::failed);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(SettingsError::failed);
  }
  return {};
}

}  // namespace parlivo::store
