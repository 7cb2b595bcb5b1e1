#include "core/store/access_settings.hpp"

namespace parlivo::store {

namespace {

// The form of the System Settings extensions from macOS 13 on.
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

}  // namespace parlivo::store
