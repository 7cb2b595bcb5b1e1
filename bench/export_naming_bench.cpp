// What naming costs when many attachments share one name. Two conversations of 10,000 messages,
// each with one small attachment: in one every attachment is named "Audio Message.caf" (as every
// voice message is), in the other each has a name of its own. Both are exported alternately,
// each side going first every other time; the best wall time of each is reported with their
// ratio (target: at most 1.5). `BM_NameClaims` times the naming alone for both kinds of names.
//
//   export_naming_bench [--benchmark_...]   environment: PARLIVO_BENCH_ATTACHMENTS (10000),
//   TMPDIR
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "core/export/export_conversation.hpp"
#include "core/export/file_names.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlivo;

long attachment_count() {
  const char* value = std::getenv("PARLIVO_BENCH_ATTACHMENTS");
  return value != nullptr ? std::atol(value) : 10'000;
}

std::string shared_name(long) {
  return "Audio Message.caf";
}
std::string own_name(long i) {
  return "Audio Message " + std::to_string(i) + ".caf";
}

/// One home with both conversations, built once, removed at exit.
struct BenchHome {
  fixtures::ScratchFolder scratch{"parlivo-naming-bench"};
  const fs::path& root = scratch.path();
  std::string same_names_chat;
  std::string own_names_chat;

  BenchHome() {
    fixtures::FixtureHome home(root / "home");
    const auto other = home.add_handle("+33 6 12 34 56 78");
    const auto add_chat = [&](const std::string& id, std::string (*name)(long)) {
      const auto chat = home.add_chat({.chat_identifier = id, .handles = {other}});
      for (long i = 0; i < attachment_count(); ++i) {
        home.add_message(
            chat, {.date = 1'000'000'000LL * i,
                   .handle = other,
                   .attachments = {{.filename = "~/Library/Messages/Attachments/" + id + "/" +
                                                std::to_string(i % 100) + "/" + std::to_string(i) +
                                                "/" + name(i),
                                    .transfer_name = name(i),
                                    .mime_type = "audio/x-caf",
                                    .content = "caff" + std::to_string(i)}}});
      }
      return chat.id();
    };
    same_names_chat = add_chat("memos", shared_name);
    own_names_chat = add_chat("distinct", own_name);
    home.write();
    ::setenv("HOME", (root / "home").c_str(), 1);
  }

  double export_seconds(const std::string& chat) const {
    const fs::path out = root / "out";
    fs::create_directories(out);
    const auto start = std::chrono::steady_clock::now();
    const auto result = exports::export_conversation({chat, "Mémos", "Moi", out.string()});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!result) std::abort();
    fs::remove_all(out);
    return took.count();
  }
};

const BenchHome& bench_home() {
  static const BenchHome home;
  return home;
}

void BM_SameNamesAgainstOwnNames(benchmark::State& state) {
  const BenchHome& home = bench_home();
  double best_same = std::numeric_limits<double>::max();
  double best_own = std::numeric_limits<double>::max();
  bool same_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == same_first) {
        best_same = std::min(best_same, home.export_seconds(home.same_names_chat));
      } else {
        best_own = std::min(best_own, home.export_seconds(home.own_names_chat));
      }
    }
    same_first = !same_first;
  }
  state.counters["same_names_s"] = best_same;
  state.counters["own_names_s"] = best_own;
  state.counters["ratio"] = best_same / best_own;
}
BENCHMARK(BM_SameNamesAgainstOwnNames)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_NameClaims(benchmark::State& state) {
  const bool shared = state.range(0) == 1;
  const long count = attachment_count();
  for (auto _ : state) {
    exports::UniqueFileNames names(exports::media_name_limit);
    for (long i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(names.claim(shared ? shared_name(i) : own_name(i)));
    }
  }
  state.SetLabel(shared ? "all named Audio Message.caf" : "each its own name");
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_NameClaims)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
