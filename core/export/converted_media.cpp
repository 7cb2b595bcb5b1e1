/*
 * Serves a converted attachment piece by piece from memory or a descriptor, keeping no position
 * between calls.
 */
#include "core/export/converted_media.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace parlivo::exports {

std::expected<std::size_t, std::error_code> ConvertedMedia::read(std::uint64_t offset, char* data,
                                                                 std::size_t length) const {
  if (offset >= size_) return 0;
  // The check above keeps the subtraction from wrapping: size 100, offset 90 and length 64 give
  // 10.
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  if (!file_) {
    std::memcpy(data, bytes_.data() + offset, wanted);
    return wanted;
  }
  ssize_t got;
  do {
    got = ::pread(file_.get(), data, wanted, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (got == 0) return std::unexpected(std::error_code(ESTALE, std::generic_category()));
  // Can be fewer than wanted; a caller needing more reads again from offset plus this count.
  return static_cast<std::size_t>(got);
}

}  // namespace parlivo::exports
