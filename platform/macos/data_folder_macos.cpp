#include <cstdlib>

#include "core/common/data_folder.hpp"

namespace parlivo::sys {

std::filesystem::path application_data_folder() {
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home != nullptr && *home != '\0' ? home : "";
  return base / "Library" / "Application Support" / "Parlivo";
}

}  // namespace parlivo::sys
