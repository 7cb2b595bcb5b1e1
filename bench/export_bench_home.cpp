// Builds the Messages home of the export benchmark: one conversation of MESSAGES messages, of
// which ATTACHMENTS carry one file of BYTES random (incompressible) bytes each. With
// CONVERSATIONS, the same messages and media split into that many conversations, each with its
// own contact and an equal run of the messages (bench/export_batch_bench.sh). Prints the id of
// each conversation, one a line.
//
//   export_bench_home HOME [MESSAGES ATTACHMENTS BYTES [CONVERSATIONS]]
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tools/fixtures/fixture_home.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5 && argc != 6) {
    std::cerr << "usage: export_bench_home HOME [MESSAGES ATTACHMENTS BYTES [CONVERSATIONS]]\n";
    return 2;
  }
  const long messages = argc >= 5 ? std::atol(argv[2]) : 100'000;
  const long attachments = argc >= 5 ? std::atol(argv[3]) : 2'000;
  const long bytes = argc >= 5 ? std::atol(argv[4]) : 262'144;
  const long conversations = argc == 6 ? std::atol(argv[5]) : 1;
  if (messages <= 0 || attachments < 0 || attachments > messages || bytes < 0 ||
      conversations <= 0 || conversations > messages) {
    std::cerr << "export_bench_home: MESSAGES > 0, 0 <= ATTACHMENTS <= MESSAGES and "
                 "0 < CONVERSATIONS <= MESSAGES expected\n";
    return 2;
  }

  using namespace parlivo::fixtures;
  FixtureHome home(argv[1]);
  const auto other = home.add_handle("+33 6 12 34 56 78");
  std::vector<ChatRef> chats{
      home.add_chat({.chat_identifier = "+33612345678", .handles = {other}})};
  std::vector<HandleRef> handles{other};
  for (long c = 1; c < conversations; ++c) {
    const std::string number = "+3361" + std::to_string(2'000'000 + c);
    handles.push_back(home.add_handle(number));
    chats.push_back(home.add_chat({.chat_identifier = number, .handles = {handles.back()}}));
  }
  std::mt19937_64 generator(42);
  std::string contents(static_cast<std::size_t>(bytes), '\0');
  const std::int64_t start = nanoseconds_since_2001(2023, 1, 1, 8, 0, 0);
  const long attachment_every = attachments ? messages / attachments : 0;
  long attached = 0;
  for (long i = 0; i < messages; ++i) {
    // An equal run of the messages for each conversation, so that each gets its share of media.
    const auto conversation = static_cast<std::size_t>(i * conversations / messages);
    MessageRow message{
        .text = "Message " + std::to_string(i) + " : on se retrouve à la gare vers 18 h ?",
        .date = start + i * 60'000'000'000LL,
        .is_from_me = i % 2,
        .handle = handles[conversation]};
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
    home.add_message(chats[conversation], message);
  }
  home.write();
  for (const auto& chat : chats) std::cout << chat.id() << "\n";
  return 0;
}
