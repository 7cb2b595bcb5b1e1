#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace parlivo {

/// Writes all of `bytes` to `fd` at its position, going on after interrupted and short writes.
std::error_code write_all(int fd, std::string_view bytes);

/// Reads exactly `size` bytes of `fd` from `offset` into `into` (pread: the descriptor's own
/// position stays), going on after interrupted and short reads; ESTALE when the file ends
/// before, as a file changed since it was looked at.
std::error_code read_exactly(int fd, void* into, std::size_t size, std::uint64_t offset);

}  // namespace parlivo
