#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace parlivo {

/// Makes `contents` the whole of this application's own file `path`, creating its folder if need
/// be: written to a temporary file beside it, flushed to stable storage, renamed over `path`,
/// the folder's entries flushed. After a crash `path` holds its former contents or the new ones,
/// whole. Answers the status of the file written; on a failure the temporary file is removed.
std::expected<struct stat, std::error_code> replace_whole_file(const std::filesystem::path& path,
                                                               std::string_view contents);

}  // namespace parlivo
