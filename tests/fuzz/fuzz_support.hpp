#pragma once

// What every fuzz target shares: the input as text, and a check that stops the run with a
// message when an invariant breaks, so that libFuzzer keeps the input that broke it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace parlivo::fuzz {

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Stops the run when `holds` is false, naming the invariant and, when given, the value at fault.
inline void check(bool holds, const char* invariant, std::string_view value = {}) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  if (!value.empty()) {
    std::fprintf(stderr, "value: \"%.*s\"\n", static_cast<int>(value.size()), value.data());
  }
  std::abort();
}

}  // namespace parlivo::fuzz
