#include "core/commands/export_progress.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace parlivo::commands {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressThrottle::Clock;

struct Report {
  exports::ExportProgress progress;
  Clock::duration at;
  bool sent;
};

TEST(ProgressThrottle, PacesCountsButLetsPhaseStartsAndEndsThroughAndNeverGoesBack) {
  constexpr auto reading = exports::ExportPhase::reading;
  constexpr auto copying = exports::ExportPhase::copying;
  constexpr auto writing = exports::ExportPhase::writing;
  const Report reports[] = {
      {{reading, 0, 0}, 0ms, true},        // the first report
      {{reading, 0, 0}, 200ms, false},     // nothing new
      {{copying, 1, 4}, 201ms, true},      // a phase begins
      {{copying, 2, 4}, 250ms, false},     // too soon
      {{copying, 3, 4}, 301ms, true},      // the interval went by
      {{copying, 4, 4}, 302ms, true},      // the phase completes
      {{copying, 3, 4}, 900ms, false},     // backwards
      {{copying, 4, 4}, 901ms, false},     // nothing new
      {{writing, 0, 100}, 903ms, true},    // a phase begins
      {{copying, 4, 4}, 1200ms, false},    // an earlier phase
      {{writing, 40, 100}, 950ms, false},  // too soon
      {{writing, 50, 100}, 1100ms, true},  {{writing, 45, 100}, 1300ms, false},  // backwards
      {{writing, 100, 100}, 1301ms, true},  // the phase completes
  };
  ProgressThrottle throttle(100ms);
  const Clock::time_point start{};
  for (const auto& report : reports) {
    EXPECT_EQ(throttle.admit(report.progress, start + report.at), report.sent)
        << static_cast<int>(report.progress.phase) << " " << report.progress.done << " at "
        << std::chrono::duration_cast<std::chrono::milliseconds>(report.at).count() << " ms";
  }
}

TEST(ProgressThrottle, InABatchSendsEachConversationsFirstReportThenPacesEvenPhaseEnds) {
  constexpr auto reading = exports::ExportPhase::reading;
  constexpr auto copying = exports::ExportPhase::copying;
  constexpr auto writing = exports::ExportPhase::writing;
  struct BatchReport {
    std::size_t position;
    exports::ExportProgress progress;
    Clock::duration at;
    bool sent;
  };
  const BatchReport reports[] = {
      {0, {reading, 0, 0}, 0ms, true},     // the batch's first report
      {0, {reading, 1, 1}, 10ms, false},   // a phase's end, too soon within a batch
      {0, {writing, 0, 9}, 20ms, false},   // a phase's start, too soon within a batch
      {1, {reading, 0, 0}, 30ms, true},    // the next conversation's first report
      {1, {writing, 0, 9}, 131ms, true},   // the interval went by
      {1, {writing, 0, 9}, 250ms, false},  // nothing new
      {1, {copying, 5, 5}, 260ms, false},  // an earlier phase
      {1, {writing, 9, 9}, 270ms, true},   // news, and the interval went by
      {2, {reading, 0, 0}, 271ms, true},   // a later conversation starts again from its first phase
  };
  ProgressThrottle throttle(100ms);
  const Clock::time_point start{};
  for (const auto& report : reports) {
    EXPECT_EQ(throttle.admit_in_batch(report.progress, report.position, start + report.at),
              report.sent)
        << "conversation " << report.position << " at "
        << std::chrono::duration_cast<std::chrono::milliseconds>(report.at).count() << " ms";
  }
}

TEST(ProgressThrottle, LetsATotalLoweredByAMissingFileThrough) {
  constexpr auto copying = exports::ExportPhase::copying;
  const Report reports[] = {
      {{copying, 1, 4}, 0ms, true},     // a phase begins
      {{copying, 1, 3}, 200ms, true},   // the second file is missing: the total goes down
      {{copying, 1, 3}, 250ms, false},  // nothing new
      {{copying, 1, 2}, 260ms, false},  // another missing, too soon
      {{copying, 2, 2}, 270ms, true},   // the phase completes with the files there
  };
  ProgressThrottle throttle(100ms);
  const Clock::time_point start{};
  for (const auto& report : reports) {
    EXPECT_EQ(throttle.admit(report.progress, start + report.at), report.sent)
        << report.progress.done << " of " << report.progress.total;
  }
}

TEST(ProgressThrottle, SendsAtMostOneCountPerIntervalWithinAPhase) {
  ProgressThrottle throttle(100ms);
  int sent = 0;
  // Ten thousand files copied in one second.
  for (std::uint64_t done = 1; done < 10'000; ++done) {
    sent += throttle.admit({exports::ExportPhase::copying, done, 10'000},
                           Clock::time_point{} + std::chrono::microseconds(done * 100));
  }
  EXPECT_LE(sent, 11);
  EXPECT_TRUE(
      throttle.admit({exports::ExportPhase::copying, 10'000, 10'000}, Clock::time_point{} + 1s));
}

TEST(ProgressPayload, NamesThePhaseAndCarriesTheCounts) {
  EXPECT_EQ(progress_payload({exports::ExportPhase::reading, 0, 0}).dump(),
            R"({"phase":"reading","done":0,"total":0})");
  EXPECT_EQ(progress_payload({exports::ExportPhase::copying, 12, 340}).dump(),
            R"({"phase":"copying","done":12,"total":340})");
  EXPECT_EQ(progress_payload({exports::ExportPhase::writing, 5, 9}).dump(),
            R"({"phase":"writing","done":5,"total":9})");
}

// The page takes only the phases named in its own table; every phase the exports report must be
// there, under the name the payload gives it, in the order they happen.
TEST(ProgressPayload, NamesEachPhaseAsThePagesTableDoes) {
  std::ifstream table(PARLIVO_SOURCE_DIR "/ui/src/exportPhases.json");
  ASSERT_TRUE(table) << "the page's table of export phases is missing";
  const Json page_names = Json::parse(table);
  constexpr exports::ExportPhase kEveryPhase[] = {
      exports::ExportPhase::reading, exports::ExportPhase::copying,
      exports::ExportPhase::converting, exports::ExportPhase::writing};
  Json sent_names = Json::array();
  for (const exports::ExportPhase phase : kEveryPhase) {
    sent_names.push_back(progress_payload({phase, 0, 0})["phase"]);
  }
  EXPECT_EQ(sent_names, page_names);
}

}  // namespace
}  // namespace parlivo::commands
