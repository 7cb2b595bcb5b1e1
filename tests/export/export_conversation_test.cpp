#include "core/export/export_conversation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>

#include "core/common/text.hpp"
#include "core/export/partial_archive.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using fixtures::AttachmentRow;
using fixtures::FixtureHome;
using fixtures::MessageRow;
using fixtures::nanoseconds_since_2001;
using test_support::entries_of;
using test_support::quoted;
using test_support::run_command;
using test_support::ScratchFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(11);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// One file of an archive, read by unzip (independent of the writer).
std::string archived_file(const fs::path& archive, const std::string& entry) {
  return run_command("unzip -p " + quoted(archive.string()) + " " + quoted(entry)).output;
}

std::string archive_names(const fs::path& archive) {
  return run_command("zipinfo -1 " + quoted(archive.string())).output;
}

class ExportConversation : public ::testing::Test {
 protected:
  void SetUp() override {
    remember("HOME");
    remember("TZ");
    ::setenv("HOME", home_folder.path().c_str(), 1);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    lea = fixture.add_handle("+33 6 12 34 56 78");
    chat = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
  }

  ExportRequest request(std::string name = "Famille") const {
    return {chat.id(), std::move(name), "Moi", output.path().string()};
  }
  ExportRequest request_into(const fs::path& folder) const {
    return {chat.id(), "Famille", "Moi", folder.string()};
  }

  // The reference conversation: a text (stored as an archived body, as recent systems do) with
  // a photo from the user, then the same photo name from the other side, and one attachment
  // whose file is gone.
  void add_reference_messages() {
    fixture.add_message(
        chat, {.text = "Salut\r\nça va ?",
               .date = nanoseconds_since_2001(2024, 3, 5, 14, 7, 9),
               .is_from_me = 1,
               .attachments = {{.filename = "~/Library/Messages/Attachments/a/IMG_0001.HEIC",
                                .transfer_name = "IMG_0001.HEIC",
                                .mime_type = "image/heic",
                                .content = "photo-a"}}});
    fixture.add_message(
        chat, {.date = nanoseconds_since_2001(2024, 3, 5, 14, 7, 10),
               .handle = lea,
               .attachments = {{.filename = "~/Library/Messages/Attachments/b/IMG_0001.HEIC",
                                .transfer_name = "IMG_0001.HEIC",
                                .mime_type = "image/heic",
                                .content = "photo-b"},
                               {.filename = "~/Library/Messages/Attachments/c/gone.jpg",
                                .transfer_name = "gone.jpg"}}});
  }

  ScratchFolder home_folder;
  ScratchFolder output;
  FixtureHome fixture{home_folder.path()};
  fixtures::HandleRef lea;
  fixtures::ChatRef chat;

 private:
  void remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ExportConversation, WritesTheArchiveAndNothingElse) {
  add_reference_messages();
  fixture.write();
  const auto result = export_conversation(request());
  ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error());
  EXPECT_EQ(result->archive_path, output.path().string() + "/Parlivo — Famille.zip");
  EXPECT_EQ(result->missing_attachments, 1u);
  EXPECT_THAT(entries_of(output.path()), ElementsAre("Parlivo — Famille.zip"));

  const fs::path archive = result->archive_path;
  EXPECT_EQ(archive_names(archive),
            "Parlivo — Famille/\n"
            "Parlivo — Famille/Médias/\n"
            "Parlivo — Famille/Médias/IMG_0001 (2).HEIC\n"
            "Parlivo — Famille/Médias/IMG_0001.HEIC\n"
            "Parlivo — Famille/_chat.txt\n");
  EXPECT_EQ(
      archived_file(archive, "Parlivo — Famille/_chat.txt"),
      "[05/03/2024, 14:07:09] Moi: Salut\nça va ?\n<Pièce jointe : Médias/IMG_0001.HEIC>\n"
      "[05/03/2024, 14:07:10] +33 6 12 34 56 78: <Pièce jointe : Médias/IMG_0001 (2).HEIC>\n");
  EXPECT_EQ(archived_file(archive, "Parlivo — Famille/Médias/IMG_0001 (2).HEIC"), "photo-b");
  const auto unzip = run_command("unzip -t " + quoted(archive.string()));
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
}

TEST_F(ExportConversation, ExportsOnePersonsChatsAsOneConversation) {
  // The SMS twin of the chat: the services alternate, one message is filed under both chats,
  // and both chats hold a photo with the same name.
  const auto sms = fixture.add_handle("+33 6 12 34 56 78", "SMS");
  const auto sms_chat = fixture.add_chat({.service_name = "SMS", .handles = {sms}});
  const auto photo = [](const std::string& folder, const std::string& content) {
    return AttachmentRow{.filename = "~/Library/Messages/Attachments/" + folder + "/IMG_0001.JPG",
                         .transfer_name = "IMG_0001.JPG",
                         .mime_type = "image/jpeg",
                         .content = content};
  };
  const auto at = [](int minute) { return nanoseconds_since_2001(2024, 3, 5, 14, minute, 0); };
  fixture.add_message(chat, {.text = "un", .date = at(1), .handle = lea});
  fixture.add_message(
      sms_chat, {.text = "deux", .date = at(2), .handle = sms, .attachments = {photo("s", "sms")}});
  fixture.add_message(
      chat,
      {.text = "trois", .date = at(3), .is_from_me = 1, .attachments = {photo("i", "imessage")}});
  fixture.add_message(sms_chat,
                      {.text = "quatre", .date = at(4), .handle = sms, .also_in = {chat}});
  fixture.add_message(sms_chat, {.text = "cinq", .date = at(5), .is_from_me = 1});
  fixture.write();

  ExportRequest merged = request();
  merged.conversation_id = sms_chat.id() + "," + chat.id();
  const auto result = export_conversation(merged);
  ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error());
  const fs::path archive = result->archive_path;
  EXPECT_EQ(archived_file(archive, "Parlivo — Famille/_chat.txt"),
            "[05/03/2024, 14:01:00] +33 6 12 34 56 78: un\n"
            "[05/03/2024, 14:02:00] +33 6 12 34 56 78: deux\n"
            "<Pièce jointe : Médias/IMG_0001.JPG>\n"
            "[05/03/2024, 14:03:00] Moi: trois\n"
            "<Pièce jointe : Médias/IMG_0001 (2).JPG>\n"
            "[05/03/2024, 14:04:00] +33 6 12 34 56 78: quatre\n"
            "[05/03/2024, 14:05:00] Moi: cinq\n");
  EXPECT_EQ(archived_file(archive, "Parlivo — Famille/Médias/IMG_0001.JPG"), "sms");
  EXPECT_EQ(archived_file(archive, "Parlivo — Famille/Médias/IMG_0001 (2).JPG"), "imessage");

  // The iMessage chat alone, as listed before the two were put together.
  const auto single = export_conversation(request("Seul"));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(archived_file(single->archive_path, "Parlivo — Seul/_chat.txt"),
            "[05/03/2024, 14:01:00] +33 6 12 34 56 78: un\n"
            "[05/03/2024, 14:03:00] Moi: trois\n"
            "<Pièce jointe : Médias/IMG_0001.JPG>\n"
            "[05/03/2024, 14:04:00] +33 6 12 34 56 78: quatre\n");
}

TEST_F(ExportConversation, NumbersTheArchiveWhenTheNameIsTaken) {
  fixture.add_message(
      chat,
      {.text = "Bonjour", .storage = fixtures::TextStorage::text_column, .date = 0, .handle = lea});
  fixture.write();
  test_support::write_file(output / "Parlivo — Famille.zip", "ancienne archive");
  const std::string with_slash = output.path().string() + "/";
  const auto second = export_conversation({chat.id(), "Famille", "Moi", with_slash});
  const auto third = export_conversation(request());
  ASSERT_TRUE(second.has_value() && third.has_value());
  EXPECT_EQ(second->archive_path, with_slash + "Parlivo — Famille (2).zip");
  EXPECT_EQ(third->archive_path, output.path().string() + "/Parlivo — Famille (3).zip");
  EXPECT_EQ(test_support::read_file(output / "Parlivo — Famille.zip"), "ancienne archive");
  EXPECT_THAT(archive_names(third->archive_path), HasSubstr("Parlivo — Famille/_chat.txt\n"));
  EXPECT_THAT(entries_of(output.path()),
              ElementsAre("Parlivo — Famille (2).zip", "Parlivo — Famille (3).zip",
                          "Parlivo — Famille.zip"));
}

TEST_F(ExportConversation, NeverReplacesAnEntryThatLooksFree) {
  // A dangling symbolic link answers no metadata, so the name looks free, yet it is taken: the
  // link stays as it is and the archive takes the next number.
  fixture.add_message(
      chat,
      {.text = "Bonjour", .storage = fixtures::TextStorage::text_column, .date = 0, .handle = lea});
  fixture.write();
  fs::create_symlink(output / "ailleurs.zip", output / "Parlivo — Famille.zip");
  const auto result = export_conversation(request());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(fs::path(result->archive_path).filename(), "Parlivo — Famille (2).zip");
  EXPECT_TRUE(fs::is_symlink(output / "Parlivo — Famille.zip"));
  EXPECT_FALSE(fs::exists(output / "ailleurs.zip"));
  EXPECT_THAT(entries_of(output.path()),
              ElementsAre("Parlivo — Famille (2).zip", "Parlivo — Famille.zip"));
}

TEST_F(ExportConversation, SanitizesTheConversationName) {
  fixture.add_message(
      chat,
      {.text = "Bonjour", .storage = fixtures::TextStorage::text_column, .date = 0, .handle = lea});
  fixture.write();
  const struct {
    std::string name;
    std::string archive;
    std::string top_folder;
  } cases[] = {
      {"Famille / Amis", "Parlivo — Famille _ Amis.zip", "Parlivo — Famille _ Amis/"},
      {"  ", "Parlivo — média.zip", "Parlivo — média/"},
      {"", "Parlivo — média (2).zip", "Parlivo — média/"},
      {"..", "Parlivo — __.zip", "Parlivo — __/"},
      {"a:b\tc\x01", "Parlivo — a_b_c_.zip", "Parlivo — a_b_c_/"},
      // What FAT, exFAT and NTFS refuse, and a name they would cut short.
      {"Qui vient ? \"Soirée\" *", "Parlivo — Qui vient _ _Soirée_ _.zip",
       "Parlivo — Qui vient _ _Soirée_ _/"},
      {"a:b|c<d>", "Parlivo — a_b_c_d_.zip", "Parlivo — a_b_c_d_/"},
      {"fin.", "Parlivo — fin_.zip", "Parlivo — fin_/"},
      // A device name in the title is no device name in the name as written: it stays.
      {"CON", "Parlivo — CON.zip", "Parlivo — CON/"},
      {"aux.txt", "Parlivo — aux.txt.zip", "Parlivo — aux.txt/"},
      {"nul.", "Parlivo — nul_.zip", "Parlivo — nul_/"},
  };
  for (const auto& c : cases) {
    const auto result = export_conversation(request(c.name));
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(fs::path(result->archive_path).filename().string(), c.archive);
    EXPECT_TRUE(archive_names(result->archive_path).starts_with(c.top_folder + "\n")) << c.name;
  }
  EXPECT_EQ(entries_of(output.path()).size(), std::size(cases));
}

TEST_F(ExportConversation, AnswersWhyNothingWasExported) {
  fixture.add_message(chat,
                      {.text = "  ",
                       .storage = fixtures::TextStorage::text_column,
                       .date = 0,
                       .handle = lea,
                       .attachments = {{.filename = "~/parti.jpg", .transfer_name = "parti.jpg"}}});
  const auto empty_chat = fixture.add_chat({.chat_identifier = "vide"});
  fixture.write();
  test_support::write_file(output / "déjà.txt", "x");

  EXPECT_EQ(export_conversation(request()).error(), ExportError::nothing_available);
  EXPECT_EQ(export_conversation({empty_chat.id(), "Vide", "Moi", output.path().string()}).error(),
            ExportError::no_messages);
  EXPECT_EQ(export_conversation({"pas un nombre", "X", "Moi", output.path().string()}).error(),
            ExportError::no_messages);
  EXPECT_THAT(entries_of(output.path()), ElementsAre("déjà.txt"));

  ::setenv("HOME", output.path().c_str(), 1);  // no Messages database there
  EXPECT_EQ(export_conversation(request()).error(), ExportError::conversation_unreadable);
}

TEST_F(ExportConversation, NeedsAnExistingWritableOutputFolder) {
  fixture.add_message(
      chat,
      {.text = "Bonjour", .storage = fixtures::TextStorage::text_column, .date = 0, .handle = lea});
  fixture.write();
  test_support::write_file(output / "fichier", "x");
  for (const fs::path& place : {output / "fichier", output / "absent", fs::path()}) {
    EXPECT_EQ(export_conversation({chat.id(), "F", "Moi", place.string()}).error(),
              ExportError::archive_not_created)
        << place;
  }
  EXPECT_THAT(entries_of(output.path()), ElementsAre("fichier"));

  // As root, permissions do not stop writing: a read-only mount does.
  ScratchFolder view_parent;
  test_support::ReadOnlyView view(output.path(), view_parent / "lecture-seule");
  if (!view.mounted()) GTEST_SKIP() << "read-only bind mounts are not permitted here";
  EXPECT_EQ(export_conversation({chat.id(), "F", "Moi", (view_parent / "lecture-seule").string()})
                .error(),
            ExportError::folder_not_writable);
}

/// Remembers the room an export said it lacked.
struct SpaceObserver final : ExportObserver {
  void on_not_enough_space(std::uint64_t needed_bytes, std::uint64_t available_bytes) override {
    told = {needed_bytes, available_bytes};
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> told;
};

TEST_F(ExportConversation, ChecksTheFolderTakesFilesAndHasRoomBeforeWriting) {
  fixture.add_message(chat, {.text = "Le film",
                             .storage = fixtures::TextStorage::text_column,
                             .date = 0,
                             .handle = lea,
                             .attachments = {{.filename = "~/Library/Messages/Attachments/film.mov",
                                              .transfer_name = "film.mov",
                                              .content = random_bytes(600'000)}}});
  fixture.write();
  const auto with_room = [](std::optional<std::uint64_t> available) {
    return OutputFolderChecks{.takes_new_files = [](int) { return true; },
                              .available_bytes = [available](int) { return available; }};
  };

  // A folder that refuses new files, whatever room it has (root cannot be refused by its
  // permission, so the answer is given here).
  SpaceObserver refused_observer;
  const OutputFolderChecks refused{.takes_new_files = [](int) { return false; },
                                   .available_bytes = [](int) { return UINT64_MAX; }};
  EXPECT_EQ(export_conversation(request(), &refused_observer, {}, refused).error(),
            ExportError::folder_not_writable);
  EXPECT_FALSE(refused_observer.told);
  EXPECT_THAT(entries_of(output.path()), IsEmpty());

  // No room at all: the export tells what it needs, at least the media, and what there is.
  SpaceObserver full;
  EXPECT_EQ(export_conversation(request(), &full, {}, with_room(0)).error(),
            ExportError::not_enough_space);
  ASSERT_TRUE(full.told);
  const std::uint64_t needed = full.told->first;
  EXPECT_GT(needed, 600'000u);
  EXPECT_LT(needed, 1'000'000u);
  EXPECT_EQ(full.told->second, 0u);
  EXPECT_THAT(entries_of(output.path()), IsEmpty());

  // One byte short still refuses; exactly the room needed, or a volume that does not say how
  // much it has, exports.
  SpaceObserver short_by_one;
  EXPECT_EQ(export_conversation(request(), &short_by_one, {}, with_room(needed - 1)).error(),
            ExportError::not_enough_space);
  EXPECT_EQ(short_by_one.told, std::make_pair(needed, needed - 1));
  EXPECT_THAT(entries_of(output.path()), IsEmpty());
  EXPECT_TRUE(export_conversation(request(), nullptr, {}, with_room(needed)).has_value());
  EXPECT_TRUE(export_conversation(request(), nullptr, {}, with_room(std::nullopt)).has_value());
  EXPECT_THAT(entries_of(output.path()),
              ElementsAre("Parlivo — Famille (2).zip", "Parlivo — Famille.zip"));
}

TEST(ArchiveRoomNeeded, CountsWhatConversionsMayGrowToWithoutOverflowing) {
  const auto file = [](std::uint64_t size,
                       media::MediaConversion conversion = media::MediaConversion::none) {
    MediaFile made;
    made.name = "a";
    made.size = size;
    made.conversion = conversion;
    return made;
  };
  const auto room = [&file](std::uint64_t size, media::MediaConversion conversion) {
    return archive_room_needed({file(size, conversion)}, 1000);
  };
  const std::uint64_t megabyte = 1'000'000;
  EXPECT_GT(room(megabyte, media::MediaConversion::none), megabyte);
  EXPECT_LT(room(megabyte, media::MediaConversion::none), 2 * megabyte);
  EXPECT_GT(room(megabyte, media::MediaConversion::photo_to_jpeg), 3 * megabyte);
  EXPECT_GT(room(megabyte, media::MediaConversion::photo_to_png), 10 * megabyte);
  EXPECT_GT(room(megabyte, media::MediaConversion::voice_to_opus), 2 * megabyte);
  EXPECT_EQ(room(UINT64_MAX / 2, media::MediaConversion::photo_to_jpeg), UINT64_MAX);
  EXPECT_EQ(archive_room_needed({file(UINT64_MAX), file(UINT64_MAX)}, 1), UINT64_MAX);
}

TEST_F(ExportConversation, LeavesOutAttachmentsThatCannotBeReadAndExportsTheRest) {
  // A stored path through a regular file (ENOTDIR) and a folder: there, but unreadable.
  test_support::write_file(home_folder / "Library/Messages/Attachments/fichier", "x");
  fs::create_directories(home_folder / "Library/Messages/Attachments/dossier");
  fixture.add_message(
      chat, {.text = "Voici",
             .storage = fixtures::TextStorage::text_column,
             .date = 0,
             .handle = lea,
             .attachments = {{.filename = "~/Library/Messages/Attachments/fichier/photo.jpg",
                              .transfer_name = "photo.jpg"},
                             {.filename = "~/Library/Messages/Attachments/dossier",
                              .transfer_name = "dossier.jpg"},
                             {.filename = "~/Library/Messages/Attachments/ok.jpg",
                              .transfer_name = "ok.jpg",
                              .content = "lisible"}}});
  fixture.write();
  const auto result = export_conversation(request());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->unreadable_attachments, 2u);
  EXPECT_EQ(result->missing_attachments, 0u);
  EXPECT_EQ(archived_file(result->archive_path, "Parlivo — Famille/_chat.txt"),
            "[01/01/2001, 00:00:00] +33 6 12 34 56 78: Voici\n<Pièce jointe : Médias/ok.jpg>\n");
  EXPECT_EQ(archived_file(result->archive_path, "Parlivo — Famille/Médias/ok.jpg"), "lisible");
  EXPECT_THAT(entries_of(output.path()), ElementsAre("Parlivo — Famille.zip"));
}

TEST_F(ExportConversation, ShortensTitlesTooLongForOneFileName) {
  fixture.add_message(
      chat,
      {.text = "Bonjour", .storage = fixtures::TextStorage::text_column, .date = 0, .handle = lea});
  fixture.write();
  // An unnamed group of many numbers, and a title of two-byte characters cut in the middle.
  std::string numbers;
  for (int i = 0; i < 18; ++i)
    numbers += (i ? ", " : "") + std::string("+33 6 12 34 56 ") + std::to_string(10 + i);
  std::string accents;
  while (accents.size() < 400) accents += "é";
  for (const std::string& title : {numbers, accents}) {
    ScratchFolder folder;
    std::vector<std::string> names;
    for (int n = 0; n < 3; ++n) {
      const auto result = export_conversation({chat.id(), title, "Moi", folder.path().string()});
      ASSERT_TRUE(result.has_value()) << title;
      names.push_back(fs::path(result->archive_path).filename().string());
    }
    const std::string& first = names[0];
    EXPECT_EQ(first.size(), 255u - (title == accents ? 1 : 0)) << first;
    EXPECT_TRUE(first.starts_with("Parlivo — ")) << first;
    EXPECT_TRUE(first.ends_with(".zip")) << first;
    EXPECT_TRUE(names[1].ends_with(" (2).zip") && names[1].size() <= 255u) << names[1];
    EXPECT_TRUE(names[2].ends_with(" (3).zip") && names[2].size() <= 255u) << names[2];
    const std::string top = first.substr(0, first.size() - 4) + "/";
    for (const auto& name : names) {
      EXPECT_TRUE(text::is_valid_utf8(name)) << name;
      EXPECT_TRUE(archive_names(folder / name).starts_with(top + "\n")) << name;
    }
    EXPECT_EQ(entries_of(folder.path()).size(), 3u);
  }
}

TEST_F(ExportConversation, LeavesNothingWhenTheDiskFillsUpAndWritesTheMediaOnce) {
  // 600 kB of media: more than 256 kB hold; 1 MB holds the archive, since the media are read
  // straight into it and never copied beside it.
  fixture.add_message(chat, {.date = 0,
                             .handle = lea,
                             .attachments = {{.filename = "~/Library/Messages/Attachments/film.mov",
                                              .transfer_name = "film.mov",
                                              .content = random_bytes(600'000)}}});
  fixture.write();
  ScratchFolder parent;
  const fs::path small = parent / "petit";
  test_support::SmallVolume too_small(small, "256k");
  if (!too_small.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
  EXPECT_EQ(export_conversation({chat.id(), "F", "Moi", small.string()}).error(),
            ExportError::not_enough_space);
  EXPECT_THAT(entries_of(small), IsEmpty());
  // A volume that fills up while the archive is written, for want of the check, fails as well
  // and leaves nothing.
  const OutputFolderChecks unchecked{};
  EXPECT_EQ(
      export_conversation({chat.id(), "F", "Moi", small.string()}, nullptr, {}, unchecked).error(),
      ExportError::archive_not_created);
  EXPECT_THAT(entries_of(small), IsEmpty());

  const fs::path larger = parent / "moyen";
  test_support::SmallVolume just_enough(larger, "1m");
  ASSERT_TRUE(export_conversation({chat.id(), "F", "Moi", larger.string()}).has_value());
  EXPECT_THAT(entries_of(larger), ElementsAre("Parlivo — F.zip"));
}

TEST_F(ExportConversation, ExportsToAFatVolume) {
  add_reference_messages();
  fixture.write();
  ScratchFolder scratch;
  test_support::FatVolume volume(scratch / "fat.img", scratch / "clé");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a FAT image is not permitted here";
  const fs::path stick = scratch / "clé";
  const auto first = export_conversation(request_into(stick));
  const auto second = export_conversation(request_into(stick));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->archive_path, (stick / "Parlivo — Famille.zip").string());
  EXPECT_EQ(second->archive_path, (stick / "Parlivo — Famille (2).zip").string());
  EXPECT_THAT(entries_of(stick), ElementsAre("Parlivo — Famille (2).zip", "Parlivo — Famille.zip"));
  EXPECT_EQ(archived_file(second->archive_path, "Parlivo — Famille/Médias/IMG_0001 (2).HEIC"),
            "photo-b");
}

TEST_F(ExportConversation, ExportsToAnExfatVolumeWhereEveryArchiveUnpacksWhole) {
  const std::string names[] = {"a?b*c.jpg", "\"cité\".png", "x|y<z>.txt", "fin.",   "CON",
                               "aux.txt",   "Été.jpg",      "été.jpg",    "ÉTÉ.JPG"};
  std::vector<AttachmentRow> rows;
  int file = 0;
  for (const auto& name : names) {
    ++file;
    rows.push_back({.filename = "~/Library/Messages/Attachments/e/" + std::to_string(file),
                    .transfer_name = name,
                    .content = "fichier " + std::to_string(file)});
  }
  fixture.add_message(chat, {.text = "pièces", .date = 0, .handle = lea, .attachments = rows});
  fixture.write();
  ScratchFolder scratch;
  test_support::ExfatVolume volume(scratch / "exfat.img", scratch / "clé");
  if (!volume.mounted()) {
    GTEST_SKIP() << "an exFAT volume through FUSE needs root, /dev/fuse, exfat-fuse and exfatprogs";
  }
  const fs::path stick = scratch / "clé";
  const std::string titles[] = {
      "Qui vient ? \"Soirée\" *", "a:b|c<d>", "CON", "fin.", "Famille", "famille"};
  int unpacked = 0;
  for (const auto& title : titles) {
    const auto result = export_conversation({chat.id(), title, "Moi", stick.string()});
    ASSERT_TRUE(result.has_value()) << title;
    const fs::path into = stick / ("dépliée " + std::to_string(++unpacked));
    const auto unzip =
        run_command("unzip -q " + quoted(result->archive_path) + " -d " + quoted(into.string()));
    EXPECT_EQ(unzip.exit_code, 0) << title << "\n" << unzip.output;
    // Whole: every entry is there under its own name, and every reference finds its file.
    std::istringstream entries(archive_names(result->archive_path));
    std::size_t count = 0;
    for (std::string entry; std::getline(entries, entry); ++count) {
      EXPECT_TRUE(fs::exists(into / entry)) << entry;
    }
    EXPECT_EQ(count, 3 + std::size(names)) << title;
    const std::string top = (*fs::directory_iterator(into)).path().filename().string();
    const std::string transcript = test_support::read_file(into / top / "_chat.txt");
    for (std::size_t at = 0; (at = transcript.find("<Pièce jointe : ", at)) != std::string::npos;) {
      at += std::string_view("<Pièce jointe : ").size();
      const std::string reference = transcript.substr(at, transcript.find('>', at) - at);
      EXPECT_TRUE(fs::is_regular_file(into / top / reference)) << reference;
    }
  }
  // The volume ignores case: the second family found the first one's name taken.
  EXPECT_TRUE(fs::exists(stick / "Parlivo — famille (2).zip"));
}

TEST_F(ExportConversation, RemovesWhatACrashedExportLeftButNotWhatAnotherIsWriting) {
  add_reference_messages();
  fixture.write();
  test_support::write_file(output / ".parlivo-archive-1765000000000000000.partial", "à moitié");
  const test_support::OpenFolder folder(output.path());
  const auto running = PartialArchive::create(folder.fd());
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(export_conversation(request()).has_value());
  EXPECT_THAT(entries_of(output.path()),
              UnorderedElementsAre(running->name(), "Parlivo — Famille.zip"));
}

struct RecordingObserver : ExportObserver {
  void on_progress(const ExportProgress& progress) override {
    seen.push_back(progress);
    if (progress.phase == cancel_in) cancel = true;
  }
  bool cancel_requested() const override { return cancel; }

  std::vector<ExportProgress> seen;
  std::optional<ExportPhase> cancel_in;
  bool cancel = false;
};

TEST_F(ExportConversation, ReportsProgressAndMissingAttachments) {
  add_reference_messages();
  fixture.write();
  RecordingObserver observer;
  ASSERT_TRUE(export_conversation(request(), &observer).has_value());
  ASSERT_GE(observer.seen.size(), 5u);
  EXPECT_EQ(observer.seen[0], (ExportProgress{ExportPhase::reading, 0, 0}));
  EXPECT_EQ(observer.seen[1], (ExportProgress{ExportPhase::copying, 1, 3}));
  // One of the three is missing: the copies end at the two that are there.
  EXPECT_EQ(observer.seen[3], (ExportProgress{ExportPhase::copying, 2, 2}));
  const auto& last = observer.seen.back();
  EXPECT_EQ(last.phase, ExportPhase::writing);
  EXPECT_EQ(last.done, last.total);
  EXPECT_GT(last.total, 0u);
}

TEST_F(ExportConversation, CancellingLeavesTheOutputFolderAsItWas) {
  add_reference_messages();
  fixture.write();
  test_support::write_file(output / "Parlivo — Famille.zip", "ancienne");
  for (const auto phase : {ExportPhase::reading, ExportPhase::copying, ExportPhase::writing}) {
    RecordingObserver observer;
    observer.cancel_in = phase;
    EXPECT_EQ(export_conversation(request(), &observer).error(), ExportError::cancelled);
    EXPECT_THAT(entries_of(output.path()), ElementsAre("Parlivo — Famille.zip"));
    EXPECT_EQ(test_support::read_file(output / "Parlivo — Famille.zip"), "ancienne");
  }
}

// Files that fail only once the archive is being written: all of them are left out after one
// more write, however many; one that fails after that look costs one write more, and a third
// failure ends the export, leaving nothing. The writes are told apart by the total of bytes they
// report, which shrinks as files are left out.
TEST_F(ExportConversation, LeavesOutFilesThatFailWhileWrittenInAFewWrites) {
  constexpr int kFiles = 300;
  const auto file_path = [&](int n) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.bin", n);
    return std::pair(home_folder / "Library/Messages/Attachments" / name, std::string(name));
  };
  std::vector<AttachmentRow> attachments;
  for (int n = 0; n < kFiles; ++n) {
    const auto [path, name] = file_path(n);
    attachments.push_back({.filename = "~/Library/Messages/Attachments/" + name,
                           .transfer_name = name,
                           .content = "contenu " + name});
  }
  fixture.add_message(chat, {.text = "Fichiers",
                             .storage = fixtures::TextStorage::text_column,
                             .date = 0,
                             .handle = lea,
                             .attachments = attachments});
  fixture.write();
  // Changed since it was collected: the archive refuses it.
  const auto spoil = [&](int n) { test_support::write_file(file_path(n).first, "autre"); };

  struct FailingWhileWritten : ExportObserver {
    void on_progress(const ExportProgress& progress) override {
      if (progress.phase == ExportPhase::copying && progress.done == progress.total) {
        // Every odd file, the first one written kept.
        for (int n = 1; n < kFiles; n += 2) spoil(n);
      }
      if (progress.phase != ExportPhase::writing) return;
      if (totals.empty() || totals.back() != progress.total) {
        totals.push_back(progress.total);
        // One file still to be written, spoiled after the look at them all.
        if (totals.size() >= 2 && totals.size() - 2 < late.size()) spoil(late[totals.size() - 2]);
      }
    }
    std::function<void(int)> spoil;
    std::vector<int> late;
    std::vector<std::uint64_t> totals;  // one per write that wrote something
  };
  struct Case {
    std::vector<int> late;
    bool exported;
    std::size_t writes;
  };
  const Case cases[] = {
      {{}, true, 2},
      {{298}, true, 3},
      {{298, 296}, false, 3},
  };
  for (const auto& c : cases) {
    for (int n = 0; n < kFiles; ++n) {
      test_support::write_file(file_path(n).first, "contenu " + file_path(n).second);
    }
    const std::string failing = std::to_string(c.late.size()) + " spoiled late";
    FailingWhileWritten observer;
    observer.spoil = spoil;
    observer.late = c.late;
    const auto result = export_conversation(request(), &observer);
    EXPECT_EQ(observer.totals.size(), c.writes) << failing;
    if (!c.exported) {
      EXPECT_EQ(result.error(), ExportError::archive_not_created) << failing;
      EXPECT_THAT(entries_of(output.path()), IsEmpty()) << failing;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << failing;
    EXPECT_EQ(result->unreadable_attachments, kFiles / 2 + c.late.size()) << failing;
    const std::string names = archive_names(result->archive_path);
    const std::string transcript =
        archived_file(result->archive_path, "Parlivo — Famille/_chat.txt");
    for (int n = 0; n < kFiles; ++n) {
      const bool kept = n % 2 == 0 && std::ranges::find(c.late, n) == c.late.end();
      const std::string name = file_path(n).second;
      EXPECT_EQ(names.find("Médias/" + name) != std::string::npos, kept) << failing << " " << name;
      EXPECT_EQ(transcript.find("Médias/" + name) != std::string::npos, kept)
          << failing << " " << name;
    }
    EXPECT_EQ(archived_file(result->archive_path, "Parlivo — Famille/Médias/f000.bin"),
              "contenu f000.bin");
    std::filesystem::remove(result->archive_path);
  }
}

}  // namespace
}  // namespace parlivo::exports
