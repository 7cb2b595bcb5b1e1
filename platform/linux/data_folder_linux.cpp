#include <cstdlib>

#include "core/common/data_folder.hpp"

namespace parlivo::sys {

std::filesystem::path application_data_folder() {
  // A relative XDG_DATA_HOME is to be ignored, as the desktop's base directory rules say.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    return std::filesystem::path(data_home) / "parlivo";
  }
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home != nullptr && *home != '\0' ? home : "";
  return base / ".local" / "share" / "parlivo";
}

}  // namespace parlivo::sys
