#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

/// Bringing up the system page where the user grants the access that reading Messages needs.
namespace parlivo::store {

enum class SettingsError {
  not_started,  ///< the opener program could not be started
  failed,       ///< it ended otherwise than by a normal exit with status 0
};

/// Runs `opener_program` (looked up on PATH) with the one argument
/// "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles", the Full Disk
/// Access page of System Settings, and waits for it. The child inherits stdio, working folder and
/// environment.
std::expected<void, SettingsError> open_messages_access_settings(const char* opener_program);

/// The System Settings addresses that lead to Full Disk Access on macOS `major_version`, best
/// first: the pane's address in the forms that version understands, the one it is known by
/// first, then the Privacy & Security page that holds it.
std::vector<std::string_view> access_settings_addresses(int major_version);

/// Opens the first of `addresses` that `open_address` manages to open; false when none opens.
bool open_first_address(std::span<const std::string_view> addresses,
                        const std::function<bool(std::string_view address)>& open_address);

}  // namespace parlivo::store
