#pragma once

// What the side-by-side benchmarks measure with: the time a user waits, and the median of the
// ratios of their pairs of runs.
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace parlivo::bench {

/// Time as a user waits for it, in milliseconds.
inline double wall_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

inline double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::ranges::nth_element(values, middle);
  return *middle;
}

}  // namespace parlivo::bench
