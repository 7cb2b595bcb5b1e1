// Contact-name resolution over a large listing and address book with the Linux layer: one query
// per conversation, each going through every card, as a busy phone owner's data would.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/contacts/contacts.hpp"
#include "platform/linux/contacts_linux.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlivo;

std::string phone(int n) {
  return "+336" + std::to_string(10000000 + n);
}

void BM_ResolveContactNames(benchmark::State& state) {
  const int cards = static_cast<int>(state.range(0));
  const int conversations = static_cast<int>(state.range(1));
  const fixtures::ScratchFolder scratch{"parlivo-bench"};
  const fs::path& root = scratch.path();
  const contacts::AddressBookLocation location{root / "contacts", root / "authorization"};
  fs::create_directories(location.contacts_folder);
  {
    std::ofstream book(location.contacts_folder / "book.vcf");
    for (int i = 0; i < cards; ++i) {
      // National forms, as phones store them, so that every match goes through the library.
      const std::string national = "0" + phone(i).substr(3);
      book << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Nom" << i
           << ";Prénom;;;\r\nTEL;TYPE=CELL:" << national.substr(0, 2) << " " << national.substr(2)
           << "\r\nTEL;TYPE=HOME:+331" << 20000000 + i << "\r\nEMAIL:personne" << i
           << "@example.com\r\nEND:VCARD\r\n";
    }
  }
  std::ofstream(location.authorization_file) << "3\n";
  const auto layer = contacts::make_address_book_contacts_layer(location, "FR", nullptr);

  std::vector<ConversationSummary> listing;
  for (int i = 0; i < conversations; ++i) {
    const std::string title =
        i % 3 == 2 ? "personne" + std::to_string(i * 7 % cards) + "@example.com" : phone(i * 7);
    listing.push_back({std::to_string(i), title, false});
  }
  for (auto _ : state) {
    auto resolved = listing;
    contacts::resolve_contact_names(*layer, resolved);
    benchmark::DoNotOptimize(resolved);
  }
}

BENCHMARK(BM_ResolveContactNames)
    ->Args({200, 100})
    ->Args({2000, 500})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
