// What writing senders by their contact names costs an export. One unnamed group of 20 members
// and 100,000 text messages (the case where naming weighs most: no media to copy) is exported
// through the export command with the Linux contacts layer, alternately with contacts access
// granted and refused, over the same address book of 2,000 cards that holds every member. Each
// side's best wall time and best process CPU time are reported, and their ratios (target: at
// most 1.1; on a shared machine the CPU time is the steadier of the two).
// `BM_NameSenders` times the naming step alone over the same messages.
//
//   sender_names_bench [--benchmark_...]   environment: PARLIVO_BENCH_MESSAGES (100000),
//   PARLIVO_BENCH_CARDS (2000), TMPDIR
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/commands/application_commands.hpp"
#include "core/contacts/sender_names.hpp"
#include "core/store/database.hpp"
#include "core/store/message_history.hpp"
#include "platform/linux/contacts_linux.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlivo;

constexpr int kMembers = 20;

long setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : fallback;
}

/// "+336100000NN": the members' handles as Messages stores them; cards hold national forms.
std::string member_handle(int n) {
  return "+3361" + std::to_string(10'000'000 + n);
}

/// The group, the address book and both stored answers, built once, removed at exit.
struct BenchHome {
  fixtures::ScratchFolder scratch{"parlivo-names-bench"};
  const fs::path& root = scratch.path();
  std::string chat_id;
  contacts::AddressBookLocation granted{root / "contacts", root / "granted" / "authorization"};
  contacts::AddressBookLocation refused{root / "contacts", root / "refused" / "authorization"};

  BenchHome() {
    const long messages = setting("PARLIVO_BENCH_MESSAGES", 100'000);
    const long cards = std::max<long>(kMembers, setting("PARLIVO_BENCH_CARDS", 2'000));
    fixtures::FixtureHome home(root / "home");
    std::vector<fixtures::HandleRef> members;
    for (int i = 0; i < kMembers; ++i) members.push_back(home.add_handle(member_handle(i)));
    const auto chat = home.add_chat({.chat_identifier = "chat1", .handles = members});
    chat_id = chat.id();
    for (long i = 0; i < messages; ++i) {
      // One line in 21 is the user's own.
      const long who = i % (kMembers + 1);
      home.add_message(chat,
                       {.text = "Message " + std::to_string(i) + " : on se retrouve à 18 h ?",
                        .date = 1'000'000'000LL * 60 * i,
                        .is_from_me = who == kMembers ? 1 : 0,
                        .handle = who == kMembers ? std::nullopt : std::optional(members[who])});
    }
    home.write();

    fs::create_directories(granted.contacts_folder);
    std::ofstream book(granted.contacts_folder / "book.vcf");
    for (long i = 0; i < cards; ++i) {
      const std::string national = "0" + member_handle(static_cast<int>(i)).substr(3);
      book << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Nom" << i
           << ";Prénom;;;\r\nTEL;TYPE=CELL:" << national << "\r\nEMAIL:personne" << i
           << "@example.com\r\nEND:VCARD\r\n";
    }
    for (const auto& [location, status] : {std::pair{&granted, "3"}, std::pair{&refused, "2"}}) {
      fs::create_directories(location->authorization_file.parent_path());
      std::ofstream(location->authorization_file) << status << "\n";
    }
    fs::create_directories(root / "out");
    ::setenv("HOME", (root / "home").c_str(), 1);
  }

  commands::Json arguments() const { return bench::export_arguments(chat_id, root / "out"); }
  void clear_output() const { bench::empty_folder(root / "out"); }
};

BenchHome& bench_home() {
  static BenchHome home;
  return home;
}

/// A dispatcher with the application's commands over the given contacts layer.
std::unique_ptr<commands::CommandDispatcher> commands_with(
    std::shared_ptr<contacts::ContactsLayer> layer) {
  auto dispatcher = std::make_unique<commands::CommandDispatcher>();
  commands::ApplicationServices services;
  services.contacts = std::move(layer);
  commands::register_application_commands(*dispatcher, services);
  return dispatcher;
}

void BM_ExportWithAndWithoutNames(benchmark::State& state) {
  BenchHome& home = bench_home();
  const auto with_names =
      commands_with(contacts::make_address_book_contacts_layer(home.granted, "FR", nullptr));
  const auto without_names =
      commands_with(contacts::make_address_book_contacts_layer(home.refused, "FR", nullptr));

  bool failed = false;
  const auto best = bench::best_times_in_turns(
      state, [&] { failed |= !bench::run_export_command(*with_names, home.arguments()); },
      [&] { failed |= !bench::run_export_command(*without_names, home.arguments()); },
      [&] { home.clear_output(); });
  if (failed) state.SkipWithError("an export failed");
  state.counters["granted_s"] = best.first.wall;
  state.counters["refused_s"] = best.second.wall;
  state.counters["ratio"] = best.first.wall / best.second.wall;
  state.counters["granted_cpu_s"] = best.first.cpu;
  state.counters["refused_cpu_s"] = best.second.cpu;
  state.counters["cpu_ratio"] = best.first.cpu / best.second.cpu;
}
BENCHMARK(BM_ExportWithAndWithoutNames)->Iterations(10)->Unit(benchmark::kSecond)->UseRealTime();

/// The naming step alone: the address book read once, 20 lookups, 100,000 senders rewritten.
void BM_NameSenders(benchmark::State& state) {
  BenchHome& home = bench_home();
  const auto db = store::open_messages_database(store::messages_database_path());
  const auto read = store::read_messages(*db, home.chat_id, "Moi", true);
  if (!read) {
    state.SkipWithError("the conversation could not be read");
    return;
  }
  const auto layer = contacts::make_address_book_contacts_layer(home.granted, "FR", nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    auto messages = *read;
    state.ResumeTiming();
    contacts::name_senders(*layer, messages, "Moi");
    benchmark::DoNotOptimize(messages);
  }
  state.counters["messages"] = static_cast<double>(read->size());
}
BENCHMARK(BM_NameSenders)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
