#include "platform/linux/media/beside_executable.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace parlivo::media {

void* load_module_beside_executable(const char* file_name) {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return nullptr;
  return ::dlopen((executable.parent_path() / file_name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace parlivo::media
