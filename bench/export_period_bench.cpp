// What a period costs an export: a week of 10,080 messages out of a conversation of 100,000
// (one in 50 with a photo on disk), and the 10,080 messages added since the last export of a
// conversation of 100,000, each beside the export of a conversation that holds only those
// 10,080 messages, in the same database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/pair_timing.hpp"
#include "core/export/export_conversation.hpp"
#include "core/export/export_memory.hpp"
#include "core/store/database.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

using namespace parlivo;
using bench::median;
using bench::wall_ms;
namespace fs = std::filesystem;

constexpr int kLong = 100'000;
constexpr int kPerDay = 1'440;  // one a minute
constexpr int kAttachmentEvery = 50;
// The week of 2024-02-01 to 2024-02-07, the messages counted from 2024-01-01 at midnight (UTC).
constexpr int kWeekFirst = 31 * kPerDay;
constexpr int kWeek = 7 * kPerDay;
// The conversation exported up to here, the rest added since.
constexpr int kExportedBefore = kLong - kWeek;

struct PeriodHome {
  fixtures::ScratchFolder scratch{"parlivo-period-bench"};
  std::string long_chat;                  // a week of it exported
  std::string week_chat;                  // only that week's messages
  std::string grown_chat;                 // its last week added since its last export
  exports::ExportMemory exported_before;  // the grown chat exported up to kExportedBefore

  PeriodHome() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    fixtures::FixtureHome home(scratch.path() / "home");
    const auto lea = home.add_handle("+33 6 12 34 56 78");
    const auto long_ref = home.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    const auto week_ref = home.add_chat({.chat_identifier = "+33612345679", .handles = {lea}});
    const auto grown_ref = home.add_chat({.chat_identifier = "+33612345670", .handles = {lea}});
    long_chat = long_ref.id();
    week_chat = week_ref.id();
    grown_chat = grown_ref.id();
    const std::string words = "Rendez-vous demain à la gare, je t’envoie les photos ce soir. ";
    const std::string photo(16'384, 'p');
    const std::int64_t start = fixtures::nanoseconds_since_2001(2024, 1, 1, 0, 0, 0);
    const auto message = [&](const std::string& folder, int i) {
      fixtures::MessageRow row{
          .text = words.substr(0, 20 + static_cast<std::size_t>(i % 40)) + std::to_string(i),
          .date = start + std::int64_t{i} * 60'000'000'000,
          .is_from_me = i % 2,
          .handle = lea,
      };
      if (i % kAttachmentEvery == 0) {
        const std::string name = "IMG_" + std::to_string(i) + ".JPG";
        row.attachments.push_back({.filename = "~/Library/Messages/Attachments/" + folder + "/" +
                                               std::to_string(i % 256) + "/" + name,
                                   .transfer_name = name,
                                   .mime_type = "image/jpeg",
                                   .content = photo});
      }
      return row;
    };
    for (int i = 0; i < kLong; ++i) home.add_message(long_ref, message("long", i));
    for (int i = kWeekFirst; i < kWeekFirst + kWeek; ++i) {
      home.add_message(week_ref, message("week", i));
    }
    for (int i = 0; i < kLong; ++i) home.add_message(grown_ref, message("grown", i));
    home.write();
    fs::create_directories(scratch.path() / "out");
    fs::create_directories(scratch.path() / "data");
    ::setenv("HOME", (scratch.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    remember_grown_chat();
  }

  // The mark an export of the grown chat's first kExportedBefore messages would have left.
  void remember_grown_chat() {
    auto db = store::open_messages_database(store::messages_database_path());
    if (!db) std::abort();
    auto row = store::prepare(
        *db,
        "SELECT m.ROWID, m.guid, c.guid FROM chat_message_join cmj JOIN message m ON m.ROWID = "
        "cmj.message_id JOIN chat c ON c.ROWID = cmj.chat_id WHERE cmj.chat_id = ? "
        "ORDER BY cmj.message_id LIMIT 1 OFFSET ?");
    if (!row) std::abort();
    sqlite3_bind_text(row->get(), 1, grown_chat.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(row->get(), 2, kExportedBefore - 1);
    if (sqlite3_step(row->get()) != SQLITE_ROW) std::abort();
    const auto text = [&](int column) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(row->get(), column)));
    };
    exported_before[text(2)] = exports::ChatExportMark{
        .message_rowid = sqlite3_column_int64(row->get(), 0),
        .message_guid = text(1),
        .exported_at = 1'800'000'000,
        .through = 1'704'067'200 + std::int64_t{kExportedBefore - 1} * 60,
    };
  }

  exports::ExportRequest request(const std::string& chat, exports::ExportPeriod period = {}) const {
    return {.conversation_id = chat,
            .conversation_name = "Banc d’essai",
            .self_name = "Moi",
            .output_directory = (scratch.path() / "out").string(),
            .period = period};
  }
};

const PeriodHome& period_home() {
  static const PeriodHome home;
  return home;
}

// One export, its archive removed at once so that every export finds the same free name; its
// time in milliseconds, or a negative one when it failed.
double timed_export(const exports::ExportRequest& request) {
  const double start = wall_ms();
  const auto result = exports::export_conversation(request);
  const double took = wall_ms() - start;
  if (!result || result->missing_attachments != 0) return -1;
  fs::remove(result->archive_path);
  return took;
}

// The period's export and the week's conversation exported whole, alternately, so that both see
// the same load: the best time of each, their ratio, and the median of the pair ratios.
void compare(benchmark::State& state, const exports::ExportRequest& period_request,
             const std::function<void()>& before_each) {
  const auto& home = period_home();
  const exports::ExportRequest baseline = home.request(home.week_chat);
  double best_ours = 1e300;
  double best_baseline = 1e300;
  std::vector<double> ratios;
  for (auto _ : state) {
    before_each();
    const double ours_ms = timed_export(period_request);
    const double baseline_ms = timed_export(baseline);
    if (ours_ms < 0 || baseline_ms < 0) {
      state.SkipWithError("an export failed");
      return;
    }
    best_ours = std::min(best_ours, ours_ms);
    best_baseline = std::min(best_baseline, baseline_ms);
    ratios.push_back(ours_ms / baseline_ms);
  }
  state.counters["best_ms"] = best_ours;
  state.counters["best_baseline_ms"] = best_baseline;
  state.counters["ratio"] = best_ours / best_baseline;
  state.counters["median_ratio"] = median(ratios);
}

void BM_DaysPeriodAgainstSameMessages(benchmark::State& state) {
  const auto& home = period_home();
  const exports::ExportPeriod week{.kind = exports::ExportPeriod::Kind::days,
                                   .from = exports::CalendarDay{2024, 2, 1},
                                   .to = exports::CalendarDay{2024, 2, 7}};
  // A days period ending before the last message is not remembered: nothing to restore.
  compare(state, home.request(home.long_chat, week), [] {});
}
BENCHMARK(BM_DaysPeriodAgainstSameMessages)->Unit(benchmark::kMillisecond)->Iterations(16);

void BM_SinceLastExportAgainstSameMessages(benchmark::State& state) {
  const auto& home = period_home();
  const exports::ExportPeriod since{.kind = exports::ExportPeriod::Kind::since_last_export};
  // Each export remembers its end: the mark before the added week is put back first.
  compare(state, home.request(home.grown_chat, since), [&home] {
    if (exports::remember_marks(home.exported_before)) std::abort();
  });
}
BENCHMARK(BM_SinceLastExportAgainstSameMessages)->Unit(benchmark::kMillisecond)->Iterations(16);

}  // namespace

BENCHMARK_MAIN();
