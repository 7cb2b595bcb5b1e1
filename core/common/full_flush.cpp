#include <cerrno>

#include "core/common/system.hpp"

namespace parlivo::sys {

namespace {

/// Calls `call` until it succeeds or fails otherwise than by an interruption.
int retried_when_interrupted(const DescriptorCall& call, int fd) {
  int result = 0;
  do {
    result = call(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

std::error_code full_flush_or_fsync(int fd, const DescriptorCall& full_flush,
                                    const DescriptorCall& fsync) {
  if (retried_when_interrupted(full_flush, fd) == 0) return {};
  if (retried_when_interrupted(fsync, fd) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace parlivo::sys
