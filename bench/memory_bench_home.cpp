// Builds the Messages home of the memory benchmark (bench/export_memory.sh): one conversation of
// MESSAGES messages of TEXT_BYTES bytes each, all from a contact whose handle is HANDLE_BYTES
// long. Prints the chat's id.
//
//   memory_bench_home HOME MESSAGES TEXT_BYTES HANDLE_BYTES
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/fixtures/fixture_home.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: memory_bench_home HOME MESSAGES TEXT_BYTES HANDLE_BYTES\n";
    return 2;
  }
  const long messages = std::atol(argv[2]);
  const long text_bytes = std::atol(argv[3]);
  const long handle_bytes = std::atol(argv[4]);
  if (messages <= 0 || text_bytes <= 0 || handle_bytes <= 0) {
    std::cerr << "memory_bench_home: positive sizes expected\n";
    return 2;
  }

  using namespace parlivo::fixtures;
  FixtureHome home(argv[1]);
  std::string handle = "+33612345678";
  handle.resize(static_cast<std::size_t>(handle_bytes), '7');
  const auto other = home.add_handle(handle);
  const auto chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {other}});
  const std::string words = "Rendez-vous demain à la gare, je t’envoie les photos ce soir. ";
  std::string text;
  const std::int64_t start = nanoseconds_since_2001(2023, 1, 1, 8, 0, 0);
  for (long i = 0; i < messages; ++i) {
    text = std::to_string(i) + " ";
    while (text.size() < static_cast<std::size_t>(text_bytes)) text += words;
    text.resize(static_cast<std::size_t>(text_bytes), '.');
    // A cut inside a character would leave invalid UTF-8: end on ASCII instead.
    while (!text.empty() && static_cast<unsigned char>(text.back()) >= 0x80) text.back() = '.';
    home.add_message(chat, {.text = text,
                            .storage = TextStorage::text_column,
                            .date = start + i * 60'000'000'000LL,
                            .handle = other});
  }
  home.write();
  std::cout << chat.id() << "\n";
  return 0;
}
