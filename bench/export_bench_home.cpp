// Builds the Messages home of the export benchmark: one conversation of MESSAGES messages, of
// which ATTACHMENTS carry one file of BYTES random (incompressible) bytes each.
//
//   export_bench_home HOME [MESSAGES ATTACHMENTS BYTES]
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "tools/fixtures/fixture_home.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::cerr << "usage: export_bench_home HOME [MESSAGES ATTACHMENTS BYTES]\n";
    return 2;
  }
  const long messages = argc == 5 ? std::atol(argv[2]) : 100'000;
  const long attachments = argc == 5 ? std::atol(argv[3]) : 2'000;
  const long bytes = argc == 5 ? std::atol(argv[4]) : 262'144;
  if (messages <= 0 || attachments < 0 || attachments > messages || bytes < 0) {
    std::cerr << "export_bench_home: MESSAGES > 0 and 0 <= ATTACHMENTS <= MESSAGES expected\n";
    return 2;
  }

  using namespace parlivo::fixtures;
  FixtureHome home(argv[1]);
  const auto other = home.add_handle("+33 6 12 34 56 78");
  const auto chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {other}});
  std::mt19937_64 generator(42);
  std::string contents(static_cast<std::size_t>(bytes), '\0');
  const std::int64_t start = nanoseconds_since_2001(2023, 1, 1, 8, 0, 0);
  const long attachment_every = attachments ? messages / attachments : 0;
  long attached = 0;
  for (long i = 0; i < messages; ++i) {
    MessageRow message{
        .text = "Message " + std::to_string(i) + " : on se retrouve à la gare vers 18 h ?",
        .date = start + i * 60'000'000'000LL,
        .is_from_me = i % 2,
        .handle = other};
    if (attachment_every && i % attachment_every == 0 && attached < attachments) {
      for (std::size_t at = 0; at < contents.size(); at += 8) {
        const auto word = generator();
        contents.replace(at, std::min<std::size_t>(8, contents.size() - at),
                         reinterpret_cast<const char*>(&word),
                         std::min<std::size_t>(8, contents.size() - at));
      }
      const std::string name = "IMG_" + std::to_string(attached) + ".HEIC";
      message.attachments.push_back({.filename = "~/Library/Messages/Attachments/" +
                                                 std::to_string(attached % 100) + "/" +
                                                 std::to_string(attached) + "/" + name,
                                     .transfer_name = name,
                                     .mime_type = "image/heic",
                                     .content = contents});
      ++attached;
    }
    home.add_message(chat, message);
  }
  home.write();
  std::cout << chat.id() << "\n";
  return 0;
}
