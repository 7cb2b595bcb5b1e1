// parlivo-e2e-home DIR [EXTRA_CHATS] [--album] [--long-title] [--phone-only]: the Messages home
// the window's
// end-to-end test
// and the start-up benchmark run on. It holds a group chat "Famille" with text, a photo and a
// voice message, a
// chat whose title is markup (the page must show it as text), and EXTRA_CHATS more one-message
// chats; with --album, also a chat "Vacances" of kAlbumPhotos photos, kAlbumMissing of which
// are not on the Mac; with --long-title, also a group chat whose title takes four lines of the
// detail pane, with a photo that is not on the Mac. With --phone-only, the Mac has no Messages
// history: all of it is in one encrypted phone backup whose password is kPhonePassword.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/fixtures/fixture_backup.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/png_image.hpp"

namespace fx = parlivo::fixtures;

/// A title that would run script if the page ever inserted it as markup.
constexpr const char* kHostileTitle =
    "<img src=x onerror=\"document.title='pwned';window.__parlivoInjected=1\">";

/// The password of the phone-only home's backup, the demo's.
constexpr const char* kPhonePassword = "parlivo-demo";

/// Photos in the album chat, and how many of them are missing.
constexpr int kAlbumPhotos = 24;
constexpr int kAlbumMissing = 2;

void add_album(fx::FixtureHome& home, fx::HandleRef friend_handle) {
  const auto album = home.add_chat(
      {.chat_identifier = "chat3000", .display_name = "Vacances", .handles = {friend_handle}});
  for (int n = 0; n < kAlbumPhotos; ++n) {
    const std::string name = "IMG_" + std::to_string(2000 + n) + ".PNG";
    fx::AttachmentRow photo{.filename = "~/Library/Messages/Attachments/02/" + name,
                            .transfer_name = name,
                            .mime_type = "image/png"};
    // The first photos are the ones kept only in iCloud.
    if (n >= kAlbumMissing) photo.content = fx::make_png(16, 16, 0x208040 + n, 0xf0e0d0);
    home.add_message(album, {.text = "Photo " + std::to_string(n + 1),
                             .date = fx::nanoseconds_since_2001(2024, 8, 2, 18, 0, n),
                             .handle = friend_handle,
                             .attachments = {photo}});
  }
}

/// A group title too long for two lines of the detail pane at any window size.
constexpr const char* kLongTitle =
    "Anniversaire surprise de Mamie Jeanne : cousins, cousines, oncles et tantes de Bretagne, "
    "de Normandie et d’ailleurs — organisation du grand week-end de juillet";

void add_long_title_chat(fx::FixtureHome& home, fx::HandleRef first, fx::HandleRef second) {
  const auto chat = home.add_chat(
      {.chat_identifier = "chat4000", .display_name = kLongTitle, .handles = {first, second}});
  home.add_message(chat, {.text = "Qui apporte le gâteau ?",
                          .date = fx::nanoseconds_since_2001(2024, 6, 1, 10, 0, 0),
                          .handle = first});
  home.add_message(chat,
                   {.date = fx::nanoseconds_since_2001(2024, 6, 1, 10, 5, 0),
                    .handle = second,
                    .attachments = {{.filename = "~/Library/Messages/Attachments/04/IMG_9.PNG",
                                     .transfer_name = "IMG_9.PNG",
                                     .mime_type = "image/png"}}});
}

int main(int argc, char** argv) {
  long extra_chats = 0;
  bool album = false;
  bool long_title = false;
  bool phone_only = false;
  bool usage_error = argc < 2;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--album") {
      album = true;
    } else if (argument == "--long-title") {
      long_title = true;
    } else if (argument == "--phone-only") {
      phone_only = true;
    } else if (!argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos) {
      extra_chats = std::strtol(argument.c_str(), nullptr, 10);
    } else {
      usage_error = true;
    }
  }
  if (usage_error) {
    std::fputs(
        "usage: parlivo-e2e-home DIR [EXTRA_CHATS] [--album] [--long-title] [--phone-only]\n",
        stderr);
    return 2;
  }
  try {
    // The phone's own home is written aside, then only its backup is kept in the Mac's home.
    const std::filesystem::path mac_home = argv[1];
    const std::filesystem::path phone_home = mac_home / ".phone";
    fx::FixtureHome home(phone_only ? phone_home : mac_home);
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
    std::ifstream voice(PARLIVO_SOURCE_DIR "/tests/media/photo_and_voice/voice-opus.caf",
                        std::ios::binary);
    home.add_message(
        family,
        {.date = fx::nanoseconds_since_2001(2024, 5, 12, 9, 41, 0),
         .handle = lea,
         .attachments = {{.filename = "~/Library/Messages/Attachments/02/00/b/Audio Message.caf",
                          .transfer_name = "Audio Message.caf",
                          .content = std::string(std::istreambuf_iterator<char>(voice), {})}}});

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
    if (album) add_album(home, hugo);
    if (long_title) add_long_title_chat(home, lea, hugo);
    home.write();
    if (phone_only) {
      // The demo's count of iterations: unlocking takes a blink, through the real derivation.
      fx::write_backup(
          home,
          mac_home / "Library/Application Support/MobileSync/Backup" / "00008110-000A1B2C3D4E5F60",
          {.password = kPhonePassword, .iterations = 10000});
      std::filesystem::remove_all(phone_home);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "parlivo-e2e-home: %s\n", error.what());
    return 1;
  }
  return 0;
}
