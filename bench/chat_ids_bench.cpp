// The history read of a conversation id naming many chats: 100,000 distinct chats against
// 1,000, timed in turn on one small Messages home so that both see the same machine load. The
// read of a conversation should grow with the number of chats it names, not with its square:
// `scaled_ratio` (the time of 100,000 chats over 100 times that of 1,000) stays near 1 or below,
// and `marginal_ratio` takes out first what one chat alone costs (the statement, the messages).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/pair_timing.hpp"
#include "core/store/message_history.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

using namespace parlivo;
using bench::median;
using bench::wall_ms;

constexpr int kFewChats = 1'000;
constexpr int kManyChats = 100'000;

struct SmallHome {
  fixtures::ScratchFolder scratch{"parlivo-chat-ids-bench"};
  fixtures::ChatRef chat;

  SmallHome() {
    fixtures::FixtureHome home(scratch.path());
    const auto lea = home.add_handle("+33612345678");
    chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    for (int i = 0; i < 100; ++i) {
      home.add_message(chat, {.text = "message " + std::to_string(i),
                              .date = std::int64_t{i} * 1'000'000'000,
                              .is_from_me = i % 2,
                              .handle = lea});
    }
    home.write();
    ::setenv("HOME", scratch.path().c_str(), 1);
  }

  /// The chat with messages first, then `count - 1` others that hold none, all distinct.
  std::string conversation_id(int count) const {
    std::string id = chat.id();
    for (int i = 1; i < count; ++i) id += "," + std::to_string(1'000'000 + i);
    return id;
  }
};

void BM_ReadManyChatIds(benchmark::State& state) {
  static const SmallHome home;
  auto db = store::open_messages_database(store::messages_database_path());
  if (!db) std::abort();
  const std::string one = home.conversation_id(1);
  const std::string few = home.conversation_id(kFewChats);
  const std::string many = home.conversation_id(kManyChats);
  const auto timed_read = [&](const std::string& id) {
    const double start = wall_ms();
    auto messages = store::read_messages(*db, id, "Moi", true);
    const double elapsed = wall_ms() - start;
    if (!messages || messages->size() != 100) state.SkipWithError("read failed");
    return elapsed;
  };
  std::vector<double> one_ms, few_ms, many_ms, scaled, marginal;
  for (auto _ : state) {
    one_ms.push_back(timed_read(one));
    few_ms.push_back(timed_read(few));
    many_ms.push_back(timed_read(many));
    const double scale = static_cast<double>(kManyChats) / kFewChats;
    scaled.push_back(many_ms.back() / (scale * few_ms.back()));
    marginal.push_back((many_ms.back() - one_ms.back()) /
                       (scale * std::max(few_ms.back() - one_ms.back(), 1e-3)));
  }
  state.counters["one_chat_ms"] = median(one_ms);
  state.counters["1k_chats_ms"] = median(few_ms);
  state.counters["100k_chats_ms"] = median(many_ms);
  state.counters["scaled_ratio"] = median(scaled);
  state.counters["marginal_ratio"] = median(marginal);
}
BENCHMARK(BM_ReadManyChatIds)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
