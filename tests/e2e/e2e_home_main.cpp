// parlivo-e2e-home DIR [EXTRA_CHATS]: the Messages home the window's end-to-end test and the
// start-up benchmark run on. It holds a group chat "Famille" with text and a photo, a chat
// whose title is markup (the page must show it as text), and EXTRA_CHATS more one-message chats.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/png_image.hpp"

namespace fx = parlivo::fixtures;

/// A title that would run script if the page ever inserted it as markup.
constexpr const char* kHostileTitle =
    "<img src=x onerror=\"document.title='pwned';window.__parlivoInjected=1\">";

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: parlivo-e2e-home DIR [EXTRA_CHATS]\n", stderr);
    return 2;
  }
  const long extra_chats = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  try {
    fx::FixtureHome home(argv[1]);
    const auto lea = home.add_handle("+33612345678");
    const auto hugo = home.add_handle("hugo@example.fr");
    const auto family = home.add_chat(
        {.chat_identifier = "chat1000", .display_name = "Famille", .handles = {lea, hugo}});
    home.add_message(family, {.text = "On se retrouve dimanche ?",
                              .date = fx::nanoseconds_since_2001(2024, 5, 12, 9, 30, 0),
                              .handle = lea});
    home.add_message(family, {.text = "Oui, à midi chez Mamie.",
                              .date = fx::nanoseconds_since_2001(2024, 5, 12, 9, 32, 0),
                              .is_from_me = 1});
    home.add_message(
        family, {.date = fx::nanoseconds_since_2001(2024, 5, 12, 9, 40, 0),
                 .handle = hugo,
                 .attachments = {{.filename = "~/Library/Messages/Attachments/01/00/a/IMG_1.PNG",
                                  .transfer_name = "IMG_1.PNG",
                                  .mime_type = "image/png",
                                  .content = fx::make_png(8, 8, 0x336699, 0x99ccff)}}});

    const auto stranger = home.add_handle("+33700000000");
    const auto hostile = home.add_chat(
        {.chat_identifier = "chat2000", .display_name = kHostileTitle, .handles = {stranger}});
    home.add_message(hostile, {.text = "Bonjour",
                               .date = fx::nanoseconds_since_2001(2024, 5, 10, 8, 0, 0),
                               .handle = stranger});

    for (long i = 0; i < extra_chats; ++i) {
      const auto handle = home.add_handle("+3361" + std::to_string(1000000 + i));
      const auto chat = home.add_chat(
          {.chat_identifier = "+3361" + std::to_string(1000000 + i), .handles = {handle}});
      home.add_message(chat, {.text = "Message " + std::to_string(i),
                              .date = fx::nanoseconds_since_2001(2023, 1, 1, 12, 0, 0) + i,
                              .handle = handle});
    }
    home.write();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "parlivo-e2e-home: %s\n", error.what());
    return 1;
  }
  return 0;
}
