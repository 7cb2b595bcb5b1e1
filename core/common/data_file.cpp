#include "core/common/data_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/common/file_descriptor.hpp"
#include "core/common/file_io.hpp"
#include "core/common/system.hpp"

namespace parlivo {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<struct stat, std::error_code> replace_whole_file(const std::filesystem::path& path,
                                                               std::string_view contents) {
  const std::filesystem::path folder_path = path.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder_path, error);
  if (error) return std::unexpected(error);
  std::string temporary = (folder_path / ("." + path.filename().string() + ".XXXXXX")).string();
  const FileDescriptor fd{::mkostemp(temporary.data(), O_CLOEXEC)};
  if (!fd) return std::unexpected(last_error());
  const auto abandon = [&temporary](std::error_code failure) {
    ::unlink(temporary.c_str());
    return std::unexpected(failure);
  };
  if (const auto written = write_all(fd.get(), contents)) return abandon(written);
  if (const auto flushed = sys::flush_to_stable_storage(fd.get())) return abandon(flushed);
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return abandon(last_error());
  // Replacing is meant here: the file is this application's own, and only ever whole. Nothing
  // after the rename can fail, so that a caller never learns of a failure once it is made.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(last_error());
  const FileDescriptor folder{::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder) sys::flush_folder_entries(folder.get());
  return status;
}

}  // namespace parlivo
