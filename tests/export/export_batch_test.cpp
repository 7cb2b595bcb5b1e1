// Several conversations exported into one folder as a group (ArchiveGroup): each archive the one
// its own export gives, no final name before its group is on stable storage, and the outcomes
// of cancels and failures part-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/c_ptr.hpp"
#include "core/common/system.hpp"
#include "core/export/export_conversation.hpp"
#include "core/export/messages_folder.hpp"
#include "core/store/database.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using fixtures::nanoseconds_since_2001;
using test_support::entries_of;
using test_support::read_file;
using test_support::ScratchFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The archive's bytes with the instant it was written (each entry's DOS date and time, in its
// local and its central record) blanked: all that may differ between two exports a second apart.
std::string without_write_time(std::string bytes) {
  // Walks through each place the signature occurs and zeroes the four bytes that start time_at
  // bytes after it, two for the time and two for the date. The search resumes one byte further on,
  // so no occurrence is skipped. Compressed data that happens to hold a signature is blanked too,
  // but alike in both archives compared.
  const auto blank = [&](std::string_view signature, std::size_t time_at) {
    for (auto at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1)) {
      // A signature so near the end that its four bytes would run past the buffer is left as it
      // is.
      if (at + time_at + 4 <= bytes.size()) std::memset(bytes.data() + at + time_at, 0, 4);
    }
  };
  // In a local record the signature (4 bytes) is followed by the version, the flags and the method
  // (2 bytes each), so the time starts at 4 + 2 + 2 + 2 = 10.
  blank(std::string_view("PK\x03\x04", 4), 10);
  // A central record has one more two-byte version field ahead of the same ones, hence 12.
  blank(std::string_view("PK\x01\x02", 4), 12);
  return bytes;
}

// Four conversations in one fixture home, known by their position from 0 to 3: position picks the
// id and the name alike, and is the key under which the group tells the outcome. Position 1 has no
// message, and positions 0 and 3 share a name, so one run covers a refusal and a name clash.
class ExportBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, since the pointer getenv gives may not outlive a change
    // of the variable.
    if (const char* zone = std::getenv("TZ")) saved_zone = zone;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const auto lea = fixture.add_handle("+33 6 12 34 56 78");
    const auto hugo = fixture.add_handle("+33 6 98 76 54 32");
    // Léa: a text and a photo; Hugo: nothing at all; Maman and a second "Léa": one text each.
    const auto add_chat = [&](const fixtures::ChatRow& row) {
      // The id is recorded as the chat is added, so ids follows the order of the calls below. That
      // order has to match names.
      const auto chat = fixture.add_chat(row);
      ids.push_back(chat.id());
      return chat;
    };
    // Position 0. The photo has content, so its file is there and the export counts no missing
    // attachment.
    fixture.add_message(
        add_chat({.chat_identifier = "+33612345678", .handles = {lea}}),
        {.text = "Salut",
         .date = nanoseconds_since_2001(2024, 3, 5, 14, 7, 9),
         .handle = lea,
         .attachments = {{.filename = "~/Library/Messages/Attachments/a/IMG_0001.HEIC",
                          .transfer_name = "IMG_0001.HEIC",
                          .mime_type = "image/heic",
                          .content = "photo-a"}}});
    // Position 1: a chat without a message, which ends as no_messages and makes no archive.
    add_chat({.chat_identifier = "+33698765432", .handles = {hugo}});
    // Positions 2 and 3. The identifier "lea-bis" never shows in a file name: the archive takes
    // its name from names[3], "Léa", the same as position 0.
    for (const char* identifier : {"maman", "lea-bis"}) {
      fixture.add_message(add_chat({.chat_identifier = identifier}),
                          {.text = std::string("Bonjour ") + identifier,
                           .storage = fixtures::TextStorage::text_column,
                           .date = nanoseconds_since_2001(2024, 3, 6, 9, 0, 0),
                           .is_from_me = 1});
    }
    fixture.write();
  }

  void TearDown() override {
    // A TZ that was unset has to be unset again: setting it to an empty string would be a
    // different state.
    if (saved_zone) {
      ::setenv("TZ", saved_zone->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // The fields go in order: conversation id, conversation name, the user's own name, output
  // folder. The position must be below 4, the size of both lists.
  ExportRequest request(std::size_t position, const fs::path& folder) const {
    return {ids[position], names[position], "Moi", folder.string()};
  }

  /// Exports every conversation through one group into `output`; the outcomes by position.
  std::map<std::size_t, ArchiveGroup::Outcome> export_all(
      GroupDurability durability = system_group_durability(), ExportObserver* observer = nullptr) {
    // The map is sorted by position and so hides the order in which outcomes were told; the vector
    // beside it keeps that order for the check at the end.
    std::map<std::size_t, ArchiveGroup::Outcome> outcomes;
    std::vector<std::size_t> order;
    // Declared after the two containers its callback refers to, so the group is destroyed before
    // them.
    auto group = ArchiveGroup::open(
        output.path().string(),
        [&](std::size_t position, const ArchiveGroup::Outcome& outcome) {
          order.push_back(position);
          outcomes.emplace(position, outcome);
        },
        std::move(durability));
    EXPECT_TRUE(group.has_value());
    for (std::size_t position = 0; position < ids.size(); ++position) {
      // Asked before each export, as a caller working through a list would. Conversations after
      // the cancel are never added and have no outcome, whereas the one that was interrupted does.
      if (observer && observer->cancel_requested()) break;
      group->add(position, request(position, output.path()), observer);
    }
    // Ends the last group. Archives that were waiting for their group are told by now at the
    // latest, so the order can be checked only after this.
    group->flush();
    // Told in the order of the exports, whatever waited for its group.
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    return outcomes;
  }

  // Comes before home and fixture because both are built from its path, and members are
  // initialised in the order they are declared.
  ScratchFolder home_folder;
  test_support::ScopedHome home{home_folder.path()};
  std::optional<std::string> saved_zone;
  ScratchFolder output;
  ScratchFolder alone;
  fixtures::FixtureHome fixture{home_folder.path()};
  std::vector<std::string> ids;
  // The repeated "Léa" is deliberate: it makes two conversations of one batch want the same
  // archive name.
  const std::vector<std::string> names{"Léa", "Hugo", "Maman", "Léa"};
};

// Single exports into a second folder serve as the expected result. With "Parlivo — Léa.zip" taken
// in both, position 0 becomes (2), position 1 makes nothing, position 2 keeps its plain name and
// position 3 becomes (3).
TEST_F(ExportBatch, MakesTheArchiveEachConversationsOwnExportGives) {
  // A name already taken in both folders: the numbering goes on from it alike.
  for (const auto* folder : {&output, &alone}) {
    test_support::write_file(*folder / "Parlivo — Léa.zip", "ancienne");
  }
  std::vector<std::expected<ExportResult, ExportError>> singles;
  for (std::size_t position = 0; position < ids.size(); ++position) {
    singles.push_back(export_conversation(request(position, alone.path())));
  }
  const auto outcomes = export_all();
  ASSERT_EQ(outcomes.size(), ids.size());
  for (std::size_t position = 0; position < ids.size(); ++position) {
    const auto& single = singles[position];
    const auto& batched = outcomes.at(position);
    // Fatal, because the lines below read the value or the error according to this answer.
    ASSERT_EQ(single.has_value(), batched.has_value()) << position;
    if (!single) {
      EXPECT_EQ(batched.error(), single.error()) << position;
      continue;
    }
    // The two paths differ by their folder, so the file name alone is carried over to the batch's
    // folder.
    const auto name = fs::path(single->archive_path).filename();
    EXPECT_EQ(batched->archive_path, (output / name).string());
    EXPECT_EQ(batched->missing_attachments, single->missing_attachments);
    // Compares the whole archives, so a difference in the order of entries, the compression or the
    // transcript shows up here, not just one in the names.
    EXPECT_EQ(without_write_time(read_file(batched->archive_path)),
              without_write_time(read_file(single->archive_path)))
        << name;
  }
  EXPECT_EQ(outcomes.at(1).error(), ExportError::no_messages);
  // A space sorts before a dot, which puts "Léa (2).zip" and "Léa (3).zip" ahead of "Léa.zip".
  EXPECT_THAT(entries_of(output.path()),
              ElementsAre("Parlivo — Léa (2).zip", "Parlivo — Léa (3).zip", "Parlivo — Léa.zip",
                          "Parlivo — Maman.zip"));
  EXPECT_EQ(read_file(output / "Parlivo — Léa.zip"), "ancienne");
}

// Both hooks look at the folder at the moment they are called and then do the real flush, so the
// export goes on as usual. They hold the counters by reference, which is why the copy passed to
// export_all still counts into these two variables.
TEST_F(ExportBatch, NamesNoArchiveBeforeItsGroupIsOnStableStorage) {
  int file_flushes = 0;
  int folder_flushes = 0;
  const GroupDurability counting{
      .flush_files =
          [&](std::span<const int> files, int folder_fd) {
            ++file_flushes;
            // Every archive written, none under its final name yet.
            EXPECT_EQ(files.size(), 3u);
            for (const auto& entry : entries_of(output.path())) {
              EXPECT_TRUE(entry.starts_with(".parlivo-archive-")) << entry;
            }
            return sys::flush_files_together(files, folder_fd);
          },
      .flush_folder_entries =
          [&](int folder_fd) {
            ++folder_flushes;
            // Still one entry per archive: a temporary name left beside a final one would raise
            // the count.
            EXPECT_EQ(entries_of(output.path()).size(), 3u);
            return sys::flush_folder_entries(folder_fd);
          },
  };
  const auto outcomes = export_all(counting);
  // One flush of each kind for the three archives together, not one per archive.
  EXPECT_EQ(file_flushes, 1);
  EXPECT_EQ(folder_flushes, 1);
  EXPECT_TRUE(outcomes.at(0).has_value() && outcomes.at(2).has_value() &&
              outcomes.at(3).has_value());
}

// Each of the two flushes fails in turn while the other succeeds. A failure at either one must
// take back the whole group, not just one archive.
TEST_F(ExportBatch, AGroupThatCannotBeMadeDurableLeavesNothing) {
  struct Case {
    const char* what;
    bool files_fail;
    bool folder_fails;
  };
  for (const Case& c : {Case{"files", true, false}, Case{"folder", false, true}}) {
    const GroupDurability failing{
        .flush_files =
            [&](std::span<const int>, int) {
              // A default error_code means success, so the stage that is not under test lets the
              // group go on.
              return c.files_fail ? std::make_error_code(std::errc::io_error) : std::error_code();
            },
        .flush_folder_entries =
            [&](int) {
              return c.folder_fails ? std::make_error_code(std::errc::io_error) : std::error_code();
            },
    };
    const auto outcomes = export_all(failing);
    // The three archives share the fate of their group, although each was written without trouble.
    for (const std::size_t position : {0u, 2u, 3u}) {
      EXPECT_EQ(outcomes.at(position).error(), ExportError::archive_not_created) << c.what;
    }
    // The empty conversation keeps its own reason: the failed flush does not overwrite it.
    EXPECT_EQ(outcomes.at(1).error(), ExportError::no_messages) << c.what;
    // Also what lets the second case start from an empty folder.
    EXPECT_THAT(entries_of(output.path()), IsEmpty()) << c.what;
  }
}

TEST_F(ExportBatch, ACancelKeepsTheArchivesWrittenAndLeavesNothingOfTheOneUnderWay) {
  // Cancelled while the third conversation (Maman) is being written.
  struct CancellingThird : ExportObserver {
    // The first three reading reports belong to positions 0, 1 and 2, the empty conversation
    // included. The cancel therefore falls in the writing phase of position 2.
    void on_progress(const ExportProgress& progress) override {
      if (progress.phase == ExportPhase::reading) ++readings;
      if (readings == 3 && progress.phase == ExportPhase::writing) cancel = true;
    }
    // Stays true once set, so the loop in export_all stops before position 3.
    bool cancel_requested() const override { return cancel; }
    int readings = 0;
    bool cancel = false;
  } observer;
  const auto outcomes = export_all(system_group_durability(), &observer);
  // Three outcomes and not four: position 3 was never started.
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes.at(0).has_value());
  EXPECT_EQ(outcomes.at(1).error(), ExportError::no_messages);
  EXPECT_EQ(outcomes.at(2).error(), ExportError::cancelled);
  // Position 0 was written before the cancel and still gets its final name, while nothing of
  // position 2 remains, not even a temporary file.
  EXPECT_THAT(entries_of(output.path()), ElementsAre("Parlivo — Léa.zip"));
}

TEST_F(ExportBatch, AFailureInTheMiddleEndsItsGroupAndTheRestGoesOn) {
  // The third conversation finds the folder without room; the ones around it are made.
  int file_flushes = 0;
  const GroupDurability counting{
      .flush_files =
          [&](std::span<const int> files, int folder_fd) {
            ++file_flushes;
            return sys::flush_files_together(files, folder_fd);
          },
      .flush_folder_entries = [](int folder_fd) { return sys::flush_folder_entries(folder_fd); },
  };
  std::map<std::size_t, ArchiveGroup::Outcome> outcomes;
  // Opened here and not through export_all, because the folder checks have to differ from one add
  // to the next.
  auto group = ArchiveGroup::open(
      output.path().string(),
      [&](std::size_t position, const ArchiveGroup::Outcome& outcome) {
        outcomes.emplace(position, outcome);
      },
      counting);
  ASSERT_TRUE(group.has_value());
  for (std::size_t position = 0; position < ids.size(); ++position) {
    OutputFolderChecks checks = output_folder_checks();
    // Only this export believes the folder has 10 bytes left; the next turn starts again from the
    // usual checks.
    if (position == 2) checks.available_bytes = [](int) { return std::uint64_t{10}; };
    group->add(position, request(position, output.path()), nullptr, {}, checks);
    // The archive before the failure is told with it, the failure's own group ended.
    if (position == 2) {
      // Seen before flush is called: the failure itself ended the group, so positions 0 and 1 are
      // told along with position 2.
      EXPECT_EQ(outcomes.size(), 3u);
    }
  }
  group->flush();
  // One flush for the group that the failure ended, holding position 0, and one for position 3,
  // ended by the flush above.
  EXPECT_EQ(file_flushes, 2);
  EXPECT_EQ(outcomes.at(2).error(), ExportError::not_enough_space);
  EXPECT_THAT(entries_of(output.path()), ElementsAre("Parlivo — Léa (2).zip", "Parlivo — Léa.zip"));
}

// The Messages folder opened once for a batch serves the exports of its own source only: a
// source of the same database whose folder holds no attachment finds none.
TEST_F(ExportBatch, LooksForEachSourcesAttachmentsInItsOwnFolder) {
  // Declared before the source that refers to it, so the folder outlives that source.
  const ScratchFolder empty_folder;
  auto without_files = std::make_shared<MessagesSource>();
  // Opens the same database as the default source, which leaves the attachments folder as the one
  // difference between the two.
  without_files->open_database = [] {
    return store::open_messages_database(store::messages_database_path());
  };
  without_files->open_folder = [&empty_folder] {
    return MessagesFolder::open_with_lookup(
        empty_folder.path(), [](std::string_view) -> std::expected<fs::path, SourceProblem> {
          return std::unexpected(SourceProblem::missing);
        });
  };
  std::vector<ArchiveGroup::Outcome> outcomes;
  auto group = ArchiveGroup::open(
      output.path().string(),
      [&](std::size_t, const ArchiveGroup::Outcome& outcome) { outcomes.push_back(outcome); });
  ASSERT_TRUE(group.has_value());
  ExportRequest from_the_mac = request(0, output.path());
  ExportRequest from_elsewhere = from_the_mac;
  from_elsewhere.source = without_files;
  // The default source comes back after the other one, so a folder wrongly kept from the previous
  // export would show in the second or the third count. The position is 0 each time, hence
  // outcomes gathered in a vector and not by position.
  for (const auto* each : {&from_the_mac, &from_elsewhere, &from_the_mac}) group->add(0, *each);
  group->flush();
  ASSERT_EQ(outcomes.size(), 3u);
  std::vector<std::size_t> missing;
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value()) << static_cast<int>(outcome.error());
    missing.push_back(outcome->missing_attachments);
  }
  // The conversation has one photo: found, missing, found again.
  EXPECT_THAT(missing, ElementsAre(0u, 1u, 0u));
}

// The schema probe is kept with the connection kept between exports: a schema changed meanwhile
// (Messages migrating its database while the window is open) is probed again.
TEST_F(ExportBatch, ProbesTheSchemaAgainWhenItChangesUnderTheKeptConnection) {
  // This first export opens the connection and probes the schema while the column is still there.
  ASSERT_TRUE(export_conversation(request(2, output.path())).has_value());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((home_folder / "Library/Messages/chat.db").c_str(), &raw), SQLITE_OK);
  const c_ptr<sqlite3, sqlite3_close> db(raw);
  // Done through a second connection, as another program would. A probe remembered from the first
  // export would still count on this column, and the next query would fail.
  ASSERT_EQ(sqlite3_exec(db.get(), "ALTER TABLE message DROP COLUMN associated_message_type",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db.get());
  const auto again = export_conversation(request(2, output.path()));
  ASSERT_TRUE(again.has_value()) << static_cast<int>(again.error());
  // Numbered because the first export already took the plain name.
  EXPECT_EQ(fs::path(again->archive_path).filename(), "Parlivo — Maman (2).zip");
}

}  // namespace
}  // namespace parlivo::exports
