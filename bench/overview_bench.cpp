// The overview of a conversation of 100,000 messages, 2,000 of them with an attachment whose file
// is on disk, beside SQLite stepping the history statement with one metadata query (stat) per
// attachment file: what the overview adds to the least any count of it must do.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/pair_timing.hpp"
#include "core/export/describe_conversation.hpp"
#include "core/store/database.hpp"
#include "core/store/history_statement.hpp"
#include "core/store/message_history.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

using namespace parlivo;
using bench::median;
using bench::wall_ms;

constexpr int kMessages = 100'000;
constexpr int kAttachmentEvery = kMessages / 2'000;

struct OverviewHome {
  fixtures::ScratchFolder scratch{"parlivo-overview-bench"};
  fixtures::ScratchFolder data{"parlivo-overview-data"};
  std::string chat_id;

  OverviewHome() {
    fixtures::FixtureHome home(scratch.path());
    const auto lea = home.add_handle("+33 6 12 34 56 78");
    const auto chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    chat_id = chat.id();
    const std::string words = "Rendez-vous demain à la gare, je t’envoie les photos ce soir. ";
    const std::string photo(4096, 'p');
    for (int i = 0; i < kMessages; ++i) {
      fixtures::MessageRow message{
          .text = words.substr(0, 20 + static_cast<std::size_t>(i % 40)) + std::to_string(i),
          .date = 700'000'000'000'000'000 + std::int64_t{i} * 60'000'000'000,
          .is_from_me = i % 2,
          .handle = lea,
      };
      if (i % kAttachmentEvery == 0) {
        const std::string name = "IMG_" + std::to_string(i) + ".JPG";
        message.attachments.push_back({.filename = "~/Library/Messages/Attachments/" +
                                                   std::to_string(i % 256) + "/" +
                                                   std::to_string(i) + "/" + name,
                                       .transfer_name = name,
                                       .mime_type = "image/jpeg",
                                       .content = photo});
      }
      home.add_message(chat, message);
    }
    home.write();
    ::setenv("HOME", scratch.path().c_str(), 1);
    // Nothing remembered: the overview reads no earlier export.
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  }
};

const OverviewHome& overview_home() {
  static const OverviewHome home;
  return home;
}

// SQLite alone: the history statement stepped through, and each attachment's file looked at once.
std::size_t step_and_stat(const std::string& chat_id) {
  auto db = store::open_messages_database(store::messages_database_path());
  if (!db) std::abort();
  auto statement = store::prepare(*db, store::message_history_query(true, 1));
  if (!statement) std::abort();
  sqlite3_bind_text(statement->get(), 1, chat_id.data(), static_cast<int>(chat_id.size()),
                    SQLITE_TRANSIENT);
  const std::string home = std::getenv("HOME");
  std::size_t found = 0;
  std::string path;
  while (sqlite3_step(statement->get()) == SQLITE_ROW) {
    const auto* filename = sqlite3_column_text(statement->get(), 5);
    if (filename == nullptr) continue;
    path.assign(home);
    path.append(reinterpret_cast<const char*>(filename) + 1);  // "~/…" under HOME
    struct stat status{};
    if (::stat(path.c_str(), &status) == 0) ++found;
  }
  return found;
}

// The overview and the raw baseline alternately, so that both see the same load; the best time
// of each, their ratio, and the median of the ratios of each pair of runs, by the time waited
// (the overview maps rows on a second thread).
void BM_OverviewAgainstRaw(benchmark::State& state) {
  const auto& home = overview_home();
  const std::function<bool()> never = [] { return false; };
  double best_ours = 1e300;
  double best_raw = 1e300;
  std::vector<double> ratios;
  for (auto _ : state) {
    double start = wall_ms();
    const auto overview =
        exports::describe_conversation(home.chat_id, exports::ExportPeriod{}, never);
    const double ours_ms = wall_ms() - start;
    if (!overview || overview->media != 2'000 || overview->messages == 0) {
      const std::string what = overview ? std::to_string(overview->messages) + " messages, " +
                                              std::to_string(overview->media) + " media, " +
                                              std::to_string(overview->missing) + " missing"
                                        : std::string("failed");
      state.SkipWithError(("unexpected overview: " + what).c_str());
      return;
    }
    start = wall_ms();
    if (step_and_stat(home.chat_id) != 2'000) {
      state.SkipWithError("unexpected baseline");
      return;
    }
    const double raw_ms = wall_ms() - start;
    best_ours = std::min(best_ours, ours_ms);
    best_raw = std::min(best_raw, raw_ms);
    ratios.push_back(ours_ms / raw_ms);
  }
  state.counters["best_ms"] = best_ours;
  state.counters["best_raw_ms"] = best_raw;
  state.counters["ratio"] = best_ours / best_raw;
  state.counters["median_ratio"] = median(ratios);
}
BENCHMARK(BM_OverviewAgainstRaw)->Unit(benchmark::kMillisecond)->Iterations(16);

}  // namespace

BENCHMARK_MAIN();
