// The store on a large Messages home: 20,000 chats over 30,000 handles, 2,000 of them the SMS
// twins of one-to-one chats, one conversation of 100,000 messages split over an iMessage chat
// and its SMS twin. Each measure of the application's code runs beside SQLite doing the same
// statement raw, so the ratio shows what the mapping adds; the body decoder runs on hostile
// blobs of 1 MB and 10 MB to show that its work grows linearly. The cost of a page fault is
// measured too, since new memory weighs on the read.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/large_listing.hpp"
#include "bench/pair_timing.hpp"
#include "core/contacts/person_conversations.hpp"
#include "core/store/attributed_body.hpp"
#include "core/store/conversation_listing.hpp"
#include "core/store/history_statement.hpp"
#include "core/store/message_history.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

using namespace parlivo;
using bench::median;
using bench::wall_ms;

constexpr int kChats = bench::kListingChats;
constexpr int kMessages = 100'000;
constexpr int kTwins = bench::kListingTwins;

struct LargeHome {
  fixtures::ScratchFolder scratch{"parlivo-bench"};
  const std::filesystem::path& dir = scratch.path();
  fixtures::ChatRef big_chat;
  fixtures::ChatRef big_twin;
  /// The big conversation as the listing names it: both chats, newest first.
  std::string big_id() const { return big_twin.id() + "," + big_chat.id(); }

  LargeHome() {
    fixtures::FixtureHome home(dir);
    const bench::LargeListing listing = bench::add_large_listing(home);
    const std::vector<fixtures::HandleRef>& handles = listing.handles;
    big_chat = listing.imessage_chat;
    big_twin = listing.sms_twin;
    const std::string words = "Rendez-vous demain à la gare, je t’envoie les photos ce soir. ";
    for (int i = 0; i < kMessages; ++i) {
      fixtures::MessageRow message{
          .text = words.substr(0, 20 + static_cast<std::size_t>(i % 40)) + std::to_string(i),
          .date = 700'000'000'000'000'000 + std::int64_t{i} * 60'000'000'000,
          .is_from_me = i % 2,
          .handle = handles[1],
      };
      if (i % 50 == 0) message.associated_message_type = 2000;
      if (i % 20 == 0) {
        message.attachments.push_back({.filename = "~/Library/Messages/Attachments/" +
                                                   std::to_string(i) + "/IMG_" + std::to_string(i) +
                                                   ".HEIC",
                                       .transfer_name = "IMG_" + std::to_string(i) + ".HEIC",
                                       .mime_type = "image/heic"});
      }
      home.add_message(i % 3 == 0 ? big_twin : big_chat, message);
    }
    home.write();
    ::setenv("HOME", dir.c_str(), 1);
  }
};

const LargeHome& large_home() {
  static const LargeHome home;
  return home;
}

store::Database open_database() {
  auto db = store::open_messages_database(store::messages_database_path());
  if (!db) std::abort();
  return std::move(*db);
}

// SQLite alone: prepare, bind the parameters, step through every row, finalize.
std::int64_t step_raw(const store::Database& db, const std::string& sql,
                      const std::vector<std::string_view>& parameters = {}) {
  auto statement = store::prepare(db, sql);
  if (!statement) std::abort();
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    sqlite3_bind_text(statement->get(), static_cast<int>(i + 1), parameters[i].data(),
                      static_cast<int>(parameters[i].size()), SQLITE_TRANSIENT);
  }
  std::int64_t rows = 0;
  while (sqlite3_step(statement->get()) == SQLITE_ROW) ++rows;
  return rows;
}

void BM_ListConversations(benchmark::State& state) {
  large_home();
  for (auto _ : state) {
    auto list = store::list_conversation_summaries();
    if (!list || list->size() != kChats) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListConversations)->Unit(benchmark::kMillisecond);

void BM_ListConversationsRawSqlite(benchmark::State& state) {
  large_home();
  const std::string sql = store::conversation_listing_query(true);
  for (auto _ : state) {
    const auto db = open_database();
    benchmark::DoNotOptimize(step_raw(db, sql));
  }
}
BENCHMARK(BM_ListConversationsRawSqlite)->Unit(benchmark::kMillisecond);

void BM_ReadMessages(benchmark::State& state) {
  const auto& home = large_home();
  const auto db = open_database();
  const std::string id = home.big_id();
  for (auto _ : state) {
    auto messages = store::read_messages(db, id, "Moi", true);
    if (!messages) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(messages);
  }
  // Peak resident memory of the whole process so far: building the home, the listing and
  // every read of the 100,000 messages.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ReadMessages)->Unit(benchmark::kMillisecond);

void BM_ReadMessagesRawSqlite(benchmark::State& state) {
  const auto& home = large_home();
  const auto db = open_database();
  const std::string id = home.big_id();
  const std::vector<std::string_view> chats = store::conversation_chat_ids(id);
  const std::string sql = store::message_history_query(true, chats.size());
  for (auto _ : state) benchmark::DoNotOptimize(step_raw(db, sql, chats));
}
BENCHMARK(BM_ReadMessagesRawSqlite)->Unit(benchmark::kMillisecond);

// CPU time of the process, all its threads together: other processes on the machine do not
// count in it.
double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Minor page faults of the process so far: each is a page of memory touched for the first time.
double minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

// What a comparison times: the CPU time of the process, which other load on the machine leaves
// out, for code that runs on one thread; the time waited, for code that spreads its work over
// threads, whose CPU time adds up.
enum class Timing { cpu, wall };

// Runs the application's code and raw SQLite alternately, so both see the same machine load,
// and reports the best time of each, their ratio and the median of the ratios of each pair of
// runs, with the page faults each causes per run (new memory is dear on a virtual machine and
// weighs on the time). Timed by wall clock, the median ratio of the CPU times is given too, as
// what the spread work costs in all. What the application's code gives back is freed after its
// timing, as its caller would free it once done with it; that freeing is timed apart.
template <typename Ours, typename Raw>
void compare_with_raw(benchmark::State& state, Timing timing, Ours ours, Raw raw) {
  const auto now = timing == Timing::cpu ? process_cpu_ms : wall_ms;
  double best_ours = 1e300;
  double best_raw = 1e300;
  double best_free = 1e300;
  double faults_ours = 0;
  double faults_raw = 0;
  std::vector<double> ratios;
  std::vector<double> cpu_ratios;
  for (auto _ : state) {
    double faults = minor_faults();
    double cpu = process_cpu_ms();
    double start = now();
    auto result = ours();
    const double ours_ms = now() - start;
    const double ours_cpu_ms = process_cpu_ms() - cpu;
    faults_ours += minor_faults() - faults;
    benchmark::DoNotOptimize(result);

    start = now();
    result = {};
    best_free = std::min(best_free, now() - start);

    faults = minor_faults();
    cpu = process_cpu_ms();
    start = now();
    raw();
    const double raw_ms = now() - start;
    const double raw_cpu_ms = process_cpu_ms() - cpu;
    faults_raw += minor_faults() - faults;

    best_ours = std::min(best_ours, ours_ms);
    best_raw = std::min(best_raw, raw_ms);
    ratios.push_back(ours_ms / raw_ms);
    cpu_ratios.push_back(ours_cpu_ms / raw_cpu_ms);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["best_ms"] = best_ours;
  state.counters["best_raw_ms"] = best_raw;
  state.counters["best_free_ms"] = best_free;
  state.counters["ratio"] = best_ours / best_raw;
  state.counters["median_ratio"] = median(ratios);
  if (timing == Timing::wall) state.counters["median_cpu_ratio"] = median(cpu_ratios);
  state.counters["faults"] = faults_ours / runs;
  state.counters["raw_faults"] = faults_raw / runs;
}

// The listing as the command makes it without contacts: the chats, then one person's chats
// put together.
std::vector<ConversationSummary> person_listing() {
  store::OneToOneHandles handles;
  auto chats = store::list_conversation_summaries(nullptr, &handles);
  if (!chats) std::abort();
  return contacts::person_listing(nullptr, std::move(*chats), {}, handles);
}

void BM_ListingAgainstRaw(benchmark::State& state) {
  large_home();
  const std::string sql = store::conversation_listing_query(true);
  if (person_listing().size() != kChats - kTwins) std::abort();
  compare_with_raw(
      state, Timing::cpu, [] { return person_listing(); },
      [&sql] {
        const auto db = open_database();
        benchmark::DoNotOptimize(step_raw(db, sql));
      });
}
BENCHMARK(BM_ListingAgainstRaw)->Unit(benchmark::kMillisecond)->Iterations(30);

// The history read of the big conversation beside SQLite stepping the read's statement followed
// by `raw_suffix`.
void compare_read_with_raw(benchmark::State& state, std::string_view raw_suffix) {
  const auto& home = large_home();
  const auto db = open_database();
  const std::string id = home.big_id();
  const std::vector<std::string_view> chats = store::conversation_chat_ids(id);
  const std::string sql =
      store::message_history_query(true, chats.size()) + std::string(raw_suffix);
  compare_with_raw(
      state, Timing::wall, [&] { return store::read_messages(db, id, "Moi", true); },
      [&] { benchmark::DoNotOptimize(step_raw(db, sql, chats)); });
}

void BM_ReadAgainstRaw(benchmark::State& state) {
  compare_read_with_raw(state, "");
}
BENCHMARK(BM_ReadAgainstRaw)->Unit(benchmark::kMillisecond)->Iterations(16);

// The same read beside SQLite giving the same rows already in the history's order: what asking
// SQLite for the order would cost, sorter and temporary file included.
void BM_ReadAgainstRawInOrder(benchmark::State& state) {
  compare_read_with_raw(state, "\n         ORDER BY m.date ASC, m.ROWID ASC, a.ROWID ASC");
}
BENCHMARK(BM_ReadAgainstRawInOrder)->Unit(benchmark::kMillisecond)->Iterations(16);

// A blob built to be expensive: after the marker, long prefixes whose runs all reach the end
// of the blob and overlap one another, then "+~" pairs where every "+" declares 126 printable
// bytes, each a candidate as long as the best so far.
std::string hostile_blob(std::size_t size) {
  std::string blob = "NSString";
  const std::size_t half = size / 2;
  while (blob.size() + 6 < half) {
    const auto run =
        static_cast<std::uint32_t>(std::min<std::size_t>(size - blob.size() - 6, 10'000'000));
    blob += "+\x82";
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((run >> (8 * i)) & 0xFF);
  }
  while (blob.size() < size) blob += "+~";
  blob.resize(size);
  return blob;
}

void BM_DecodeHostileBody(benchmark::State& state) {
  const std::string blob = hostile_blob(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(store::decode_attributed_body(blob));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(blob.size()));
}
BENCHMARK(BM_DecodeHostileBody)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// What one page fault costs on this machine: 64 MB of new anonymous memory, one byte written
// per page. Puts the page faults of the read beside its time.
void BM_TouchNewPages(benchmark::State& state) {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (auto _ : state) {
    void* memory =
        ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    auto* bytes = static_cast<volatile char*>(memory);
    for (std::size_t offset = 0; offset < kSize; offset += page) bytes[offset] = 1;
    ::munmap(memory, kSize);
  }
  state.counters["time_per_page"] = benchmark::Counter(
      static_cast<double>(state.iterations() * (kSize / page)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_TouchNewPages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
