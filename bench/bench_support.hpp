#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <utility>

#include "core/commands/dispatcher.hpp"

/// Pieces shared by the benchmarks that export through the export command.
namespace parlivo::bench {

/// The export command's arguments for the benchmark's conversation and output folder.
inline commands::Json export_arguments(const std::string& chat_id,
                                       const std::filesystem::path& output) {
  return {{"conversationId", chat_id},
          {"conversationName", "Banc d’essai"},
          {"selfName", "Moi"},
          {"outputDirectory", output.string()}};
}

/// Runs export_conversation through `dispatcher` and waits for its answer; true on success.
inline bool run_export_command(commands::CommandDispatcher& dispatcher,
                               const commands::Json& arguments) {
  std::promise<commands::CommandOutcome> settled;
  dispatcher.dispatch("export_conversation", arguments, [&](commands::CommandOutcome outcome) {
    settled.set_value(std::move(outcome));
  });
  return settled.get_future().get().has_value();
}

/// Removes what a run left in `folder`, so that every export finds it empty.
inline void empty_folder(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::filesystem::remove_all(entry.path());
  }
}

/// The best times, in seconds, of one way of doing the work: wall time, and the CPU time of the
/// whole process (every thread), which waits on the disk and other programs do not lengthen.
struct BestTime {
  double wall = std::numeric_limits<double>::infinity();
  double cpu = std::numeric_limits<double>::infinity();
};

/// The best times of each of two ways of doing the same work.
struct BestTimes {
  BestTime first;
  BestTime second;
};

inline double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// Runs `first` and `second` once per iteration of `state`, in turns: each side goes first every
/// other time, so that neither always finds the caches as the other left them, and other load on
/// a shared machine weighs on both alike. `after_each` runs, untimed, after every run.
template <class First, class Second, class AfterEach>
BestTimes best_times_in_turns(benchmark::State& state, First first, Second second,
                              AfterEach after_each) {
  BestTimes best;
  const auto timed = [&](auto& run, BestTime& side) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    run();
    const double cpu = process_cpu_seconds() - cpu_start;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    side.wall = std::min(side.wall, wall.count());
    side.cpu = std::min(side.cpu, cpu);
    after_each();
  };
  bool first_goes_first = true;
  for (auto _ : state) {
    if (first_goes_first) {
      timed(first, best.first);
      timed(second, best.second);
    } else {
      timed(second, best.second);
      timed(first, best.first);
    }
    first_goes_first = !first_goes_first;
  }
  return best;
}

}  // namespace parlivo::bench
