// What progress reporting and cancel checks cost an export. One conversation of many messages
// with many small incompressible attachments (the case with the most progress reports and cancel
// checks per byte) is exported alternately by the bare core export, which neither reports nor
// checks, and by the export command as the window runs it: on the export thread, with its
// throttled progress events turned into page scripts. Each side's best wall time of the runs is
// reported, and the overhead between them (target: under 2%).
//
//   export_progress_bench [--benchmark_...]   environment: PARLIVO_BENCH_MESSAGES (20000),
//   PARLIVO_BENCH_ATTACHMENTS (4000), PARLIVO_BENCH_BYTES (32768), TMPDIR
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/bench_support.hpp"
#include "core/commands/application_commands.hpp"
#include "core/commands/export_progress.hpp"
#include "core/export/export_conversation.hpp"
#include "core/shell/bridge.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlivo;

long setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : fallback;
}

/// The benchmark's Messages home and output folder, built once, removed at exit.
struct BenchHome {
  fixtures::ScratchFolder scratch{"parlivo-progress-bench"};
  const fs::path& root = scratch.path();
  std::string chat_id;
  std::size_t events = 0;

  BenchHome() {
    const long messages = setting("PARLIVO_BENCH_MESSAGES", 20'000);
    const long attachments = setting("PARLIVO_BENCH_ATTACHMENTS", 4'000);
    const long bytes = setting("PARLIVO_BENCH_BYTES", 32'768);
    fixtures::FixtureHome home(root / "home");
    const auto other = home.add_handle("+33 6 12 34 56 78");
    const auto chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {other}});
    chat_id = chat.id();
    std::mt19937 generator(7);
    std::string contents(static_cast<std::size_t>(bytes), '\0');
    const long every = attachments > 0 ? std::max(1L, messages / attachments) : 0;
    long attached = 0;
    for (long i = 0; i < messages; ++i) {
      fixtures::MessageRow message{
          .text = "Message " + std::to_string(i), .date = 1'000'000'000LL * i, .handle = other};
      if (every != 0 && i % every == 0 && attached < attachments) {
        std::ranges::generate(contents, [&] { return static_cast<char>(generator()); });
        const std::string name = "IMG_" + std::to_string(attached) + ".HEIC";
        message.attachments.push_back({.filename = "~/Library/Messages/Attachments/" +
                                                   std::to_string(attached % 100) + "/" + name,
                                       .transfer_name = name,
                                       .mime_type = "image/heic",
                                       .content = contents});
        ++attached;
      }
      home.add_message(chat, message);
    }
    home.write();
    fs::create_directories(root / "out");
    ::setenv("HOME", (root / "home").c_str(), 1);
  }

  exports::ExportRequest request() const {
    return {chat_id, "Banc d’essai", "Moi", (root / "out").string()};
  }
  commands::Json arguments() const { return bench::export_arguments(chat_id, root / "out"); }
  void clear_output() const { bench::empty_folder(root / "out"); }
};

void BM_ExportWithAndWithoutProgress(benchmark::State& state) {
  static BenchHome home;
  commands::CommandDispatcher dispatcher;
  commands::ApplicationServices services;
  // What the window does on the export thread with each event, short of queuing it.
  services.events = [&](std::string_view name, const commands::Json& payload) {
    benchmark::DoNotOptimize(shell::page_event_script(name, payload));
    ++home.events;
  };
  commands::register_application_commands(dispatcher, services);

  bool failed = false;
  const auto bare = [&] { failed |= !exports::export_conversation(home.request()).has_value(); };
  const auto observed = [&] { failed |= !bench::run_export_command(dispatcher, home.arguments()); };
  const auto best = bench::best_times_in_turns(state, bare, observed, [&] { home.clear_output(); });
  if (failed) state.SkipWithError("an export failed");
  state.counters["bare_s"] = best.first.wall;
  state.counters["observed_s"] = best.second.wall;
  state.counters["overhead_pct"] = 100.0 * (best.second.wall - best.first.wall) / best.first.wall;
  state.counters["events_per_export"] =
      static_cast<double>(home.events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExportWithAndWithoutProgress)->Iterations(10)->Unit(benchmark::kSecond)->UseRealTime();

/// One progress report that the throttle turns away, as most copy reports are.
void BM_ThrottledReport(benchmark::State& state) {
  commands::ProgressThrottle throttle(std::chrono::milliseconds(100));
  std::uint64_t done = 0;
  for (auto _ : state) {
    ++done;
    benchmark::DoNotOptimize(throttle.admit({exports::ExportPhase::copying, done, done + 1},
                                            commands::ProgressThrottle::Clock::now()));
  }
}
BENCHMARK(BM_ThrottledReport);

/// One progress report that passes: its payload and the script that hands it to the page.
void BM_SentReport(benchmark::State& state) {
  std::uint64_t done = 0;
  for (auto _ : state) {
    ++done;
    benchmark::DoNotOptimize(shell::page_event_script(
        commands::kExportProgressEvent,
        commands::progress_payload({exports::ExportPhase::copying, done, 4'000})));
  }
}
BENCHMARK(BM_SentReport);

}  // namespace

BENCHMARK_MAIN();
