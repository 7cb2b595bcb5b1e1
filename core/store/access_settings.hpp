#pragma once

#include <expected>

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

}  // namespace parlivo::store
