#include "core/store/access_settings.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace parlivo::store {

std::expected<void, SettingsError> open_messages_access_settings(const char* opener_program) {
  char full_disk_access_page[] =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  char* program = const_cast<char*>(opener_program);
  char* argv[] = {program, full_disk_access_page, nullptr};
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
