// What files that fail only while the archive is written cost an export. One conversation of
// 2,000 texts and 100 readable attachments, then N attachments that change on disk once they
// are collected (the archive then refuses them), each in a message of its own, is exported with
// N = 1,000 and N = 4,000, the two alternately, each going first every other time. The failing
// files come last in the archive, after the readable ones. The changes are made outside the
// timing. The best time of each and their ratio are reported: 4 when the cost grows with N, 16
// when it grows with N².
//
//   export_retry_bench [--benchmark_...]   environment: TMPDIR
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/export/export_conversation.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlivo;
using Clock = std::chrono::steady_clock;

constexpr int kTexts = 2'000;
constexpr int kReadable = 100;
constexpr int kFewFailing = 1'000;
constexpr int kManyFailing = 4'000;

std::string contents_of(int n) {
  return "contenu de la pièce jointe " + std::to_string(n);
}

void write(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

/// A home with one conversation per count of failing files, built once, removed at exit.
struct BenchHome {
  fixtures::ScratchFolder scratch{"parlivo-retry-bench"};
  const fs::path& root = scratch.path();

  struct Conversation {
    std::string chat;
    std::vector<fs::path> failing;  // the files that change once collected
  };
  Conversation few;
  Conversation many;

  BenchHome() {
    fixtures::FixtureHome home(root / "home");
    const auto other = home.add_handle("+33 6 12 34 56 78");
    const auto add = [&](const std::string& id, int failing) {
      Conversation conversation;
      const auto chat = home.add_chat({.chat_identifier = id, .handles = {other}});
      for (int n = 0; n < kTexts; ++n) {
        home.add_message(chat,
                         {.text = "Message " + std::to_string(n), .date = n, .handle = other});
      }
      for (int n = 0; n < kReadable + failing; ++n) {
        // Named so that the readable files come first in the archive.
        const std::string name = (n < kReadable ? "a-" : "b-") + std::to_string(n) + ".bin";
        const std::string stored = "~/Library/Messages/Attachments/" + id + "/" + name;
        home.add_message(
            chat, {.date = kTexts + n,
                   .handle = other,
                   .attachments = {
                       {.filename = stored, .transfer_name = name, .content = contents_of(n)}}});
        if (n >= kReadable) conversation.failing.push_back(home.resolve(stored));
      }
      conversation.chat = chat.id();
      return conversation;
    };
    few = add("few", kFewFailing);
    many = add("many", kManyFailing);
    home.write();
    ::setenv("HOME", (root / "home").c_str(), 1);
  }

  /// One export of `conversation`, its failing files changed once collected; the seconds it
  /// took, the changes left out.
  double export_seconds(const Conversation& conversation) const {
    for (std::size_t i = 0; i < conversation.failing.size(); ++i) {
      write(conversation.failing[i], contents_of(kReadable + static_cast<int>(i)));
    }
    struct ChangeOnceCollected : exports::ExportObserver {
      explicit ChangeOnceCollected(const std::vector<fs::path>& files) : files(files) {}
      void on_progress(const exports::ExportProgress& progress) override {
        if (progress.phase != exports::ExportPhase::copying || progress.done != progress.total)
          return;
        const auto start = Clock::now();
        for (const auto& file : files) write(file, "changé");
        untimed += Clock::now() - start;
      }
      const std::vector<fs::path>& files;
      Clock::duration untimed{};
    } observer(conversation.failing);
    const fs::path out = root / "out";
    fs::create_directories(out);
    const auto start = Clock::now();
    const auto result = exports::export_conversation(
        {conversation.chat, "Fichiers", "Moi", out.string()}, &observer);
    const std::chrono::duration<double> took = Clock::now() - start - observer.untimed;
    if (!result || result->unreadable_attachments != conversation.failing.size()) std::abort();
    fs::remove_all(out);
    return took.count();
  }
};

const BenchHome& bench_home() {
  static const BenchHome home;
  return home;
}

void BM_FailingFilesScale(benchmark::State& state) {
  const BenchHome& home = bench_home();
  double best_few = std::numeric_limits<double>::max();
  double best_many = std::numeric_limits<double>::max();
  bool few_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == few_first) {
        best_few = std::min(best_few, home.export_seconds(home.few));
      } else {
        best_many = std::min(best_many, home.export_seconds(home.many));
      }
    }
    few_first = !few_first;
  }
  state.counters["failing_1000_s"] = best_few;
  state.counters["failing_4000_s"] = best_many;
  state.counters["ratio"] = best_many / best_few;
}
BENCHMARK(BM_FailingFilesScale)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
