#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

/// Bringing up the system page where the user grants the access that reading Messages needs.
namespace parlivo::store {

/// The Full Disk Access pane: the form System Preferences used since macOS 10.14, still honoured
/// by System Settings.
inline constexpr std::string_view kFullDiskAccessPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

/// The System Settings addresses that lead to Full Disk Access on macOS `major_version`, best
/// first: the pane's address in the forms that version understands, the one it is known by
/// first, then the Privacy & Security page that holds it.
std::vector<std::string_view> access_settings_addresses(int major_version);

/// Opens the first of `addresses` that `open_address` manages to open; false when none opens.
bool open_first_address(std::span<const std::string_view> addresses,
                        const std::function<bool(std::string_view address)>& open_address);

}  // namespace parlivo::store
