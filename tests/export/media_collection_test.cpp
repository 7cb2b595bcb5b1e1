/*
 * Runs collect_media against real files under a scratch home folder and checks both of its
 * outputs: the returned summary and the message list it edits in place. The fixture sets up the
 * home folder and wraps attachments in a single message; tests that need several messages or an
 * observer call collect_media themselves. The cases pin down which paths are accepted, how a
 * refused attachment is counted, how names are chosen and shared, and what progress is reported.
 * Files are laid out before collecting, since the results depend on what is on disk at that
 * moment.
 */
#include "core/export/media_collection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/common/text.hpp"
#include "core/export/export_observer.hpp"
#include "tests/support/scratch_folder.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using parlivo::test_support::ScratchFolder;
using parlivo::test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GoogleTest builds a new fixture object for each test, so each one starts with its own scratch
// folder and its own home.
class CollectMedia : public ::testing::Test {
 protected:
  // Collects one message with the given attachments.
  std::expected<MediaSummary, std::error_code> collect(std::vector<AttachmentRef> attachments,
                                                       ChatMessage* message = nullptr) {
    std::vector<ChatMessage> messages = {{"Moi", "", std::move(attachments), {}}};
    auto summary = collect_media(messages);
    // Copied after the call because collect_media rewrites labels and drops attachments in place.
    // The list is local, so this copy is the caller's only view of those edits.
    if (message) *message = messages[0];
    return summary;
  }

  // Declaration order matters: members are initialised from top to bottom, and home needs scratch,
  // while scoped_home and attachments need home.
  ScratchFolder scratch;
  fs::path home = scratch / "utilisateur";
  test_support::ScopedHome scoped_home{home};
  fs::path attachments = home / "Library/Messages/Attachments";
};

TEST_F(CollectMedia, FindsFilesInTheMessagesFolderByEitherPath) {
  write_file(attachments / "ab/IMG_0001.HEIC", "image-bytes");
  write_file(attachments / "cd/IMG_0002.HEIC", "autre");
  // Older systems stored the absolute path.
  const std::string absolute = (attachments / "cd/IMG_0002.HEIC").string();
  ChatMessage message;
  const auto summary =
      collect({{"IMG_0001.HEIC", "~/Library/Messages/Attachments/ab/IMG_0001.HEIC"},
               {"IMG_0002.HEIC", absolute}},
              &message);
  ASSERT_TRUE(summary.has_value());
  // Only the label changes, to the exported name under "Médias/". The path keeps the form it was
  // stored in, with "~" or absolute.
  EXPECT_THAT(message.attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001.HEIC",
                                        "~/Library/Messages/Attachments/ab/IMG_0001.HEIC"},
                          AttachmentRef{"Médias/IMG_0002.HEIC", absolute}));
  ASSERT_EQ(summary->files.size(), 2u);
  const MediaFile& file = summary->files[0];
  EXPECT_EQ(file.name, "IMG_0001.HEIC");
  // The source is given relative to the Messages folder, so the home folder does not show in it.
  EXPECT_EQ(file.source, "Attachments/ab/IMG_0001.HEIC");
  EXPECT_EQ(file.size, 11u);
  EXPECT_EQ(summary->missing, 0u);
  EXPECT_EQ(summary->unreadable, 0u);
}

TEST_F(CollectMedia, LeavesOutAndCountsWhatIsNotAReadableFileInTheMessagesFolder) {
  // These files do exist, so a "missing" result below comes from refusing the path and not from an
  // absent file.
  write_file(scratch / "privé.txt", "secret");
  write_file(home / "Library/Messages/privé.txt", "secret");
  write_file(home / "Documents/secret.txt", "secret");
  write_file(attachments / "fichier", "x");
  fs::create_directories(attachments / "dossier");
  fs::create_directories(home / "dossier");
  // The target is never created, so the link itself exists but leads nowhere. That counts as
  // missing, not unreadable.
  fs::create_symlink(attachments / "nulle-part", attachments / "lien cassé");
  fs::create_symlink(home / "Documents/secret.txt", attachments / "vers le secret");
  fs::create_symlink(home / "Documents", attachments / "vers les documents");
  // Two links that point at each other can never be resolved. Unlike the broken link above, this
  // counts as unreadable.
  fs::create_symlink(attachments / "boucle 2", attachments / "boucle 1");
  fs::create_symlink(attachments / "boucle 1", attachments / "boucle 2");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A plain
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((attachments / "fifo.jpg").c_str(), 0644), 0);
  // 300 bytes is over the usual 255-byte limit for one path component, so the lookup fails for
  // another reason than "not found".
  const std::string too_long(300, 'x');
  // With "none", neither counter moves: an attachment without a path was never expected to have a
  // file.
  enum Outcome { none, missing, unreadable };
  const struct {
    AttachmentRef attachment;
    Outcome outcome;
  } cases[] = {
      {{"sans chemin", std::nullopt}, none},
      {{"disparu.jpg", "~/Library/Messages/Attachments/disparu.jpg"}, missing},
      {{"lien cassé", "~/Library/Messages/Attachments/lien cassé"}, missing},
      // Outside the Messages folder, however it is reached: never followed.
      {{"secret.txt", "~/Documents/secret.txt"}, missing},
      {{"secret.txt", (home / "Documents/secret.txt").string()}, missing},
      {{"secret.txt", "~/Library/Messages/Attachments/vers le secret"}, missing},
      {{"secret.txt", "~/Library/Messages/Attachments/vers les documents/secret.txt"}, missing},
      {{"dossier", (home / "dossier").string()}, missing},
      {{"privé.txt", (scratch / "privé.txt").string()}, missing},
      {{"privé.txt", "~/../privé.txt"}, missing},
      {{"privé.txt", "~/Library/Messages/Attachments/../privé.txt"}, missing},
      {{"privé.txt", (attachments / "..").string() + "/privé.txt"}, missing},
      {{"privé.txt", (home / "..").string()}, missing},
      {{"Messages", "~/Library/Messages"}, missing},
      // Inside it, but nothing that can be read as a file.
      {{"dossier", "~/Library/Messages/Attachments/dossier"}, unreadable},
      {{"fifo.jpg", "~/Library/Messages/Attachments/fifo.jpg"}, unreadable},
      {{"boucle", "~/Library/Messages/Attachments/boucle 1"}, unreadable},
      {{"x.jpg", "~/Library/Messages/Attachments/fichier/x.jpg"}, unreadable},
      {{"long.jpg", "~/Library/Messages/Attachments/" + too_long + "/a.jpg"}, unreadable},
  };
  // Each case is collected on its own, so the counters can only be 0 or 1 and a failure points to
  // one path.
  for (const auto& c : cases) {
    const std::string path = c.attachment.path.value_or("");
    ChatMessage message;
    const auto summary = collect({c.attachment}, &message);
    ASSERT_TRUE(summary.has_value()) << path;
    EXPECT_THAT(summary->files, IsEmpty()) << path;
    EXPECT_EQ(summary->missing, c.outcome == missing ? 1u : 0u) << path;
    EXPECT_EQ(summary->unreadable, c.outcome == unreadable ? 1u : 0u) << path;
    // The attachment goes from the message in all three outcomes, even when nothing is counted.
    EXPECT_THAT(message.attachments, IsEmpty());
  }
  // Dots inside a name are no climb, and a link that stays inside the folder is followed.
  write_file(attachments / "a..b/..photo", "x");
  fs::create_symlink(attachments / "a..b/..photo", attachments / "raccourci");
  const auto kept = collect({{"..photo", "~/Library/Messages/Attachments/a..b/..photo"},
                             {"raccourci", "~/Library/Messages/Attachments/raccourci"}});
  ASSERT_TRUE(kept.has_value());
  // Two attachments but one entry: the link resolves to the same file, and the source below names
  // the real file, not the link.
  ASSERT_EQ(kept->files.size(), 1u);
  EXPECT_EQ(kept->files[0].source, "Attachments/a..b/..photo");
}

TEST_F(CollectMedia, WithoutHomeLooksInTheWorkingFolder) {
  write_file(scratch / "Library/Messages/Attachments/b.txt", "sans HOME");
  // This file exists under the working folder, yet it must be counted as missing: "~rel" is not
  // the home folder, and the path lies outside the attachments folder.
  write_file(scratch / "~rel/a.txt", "relatif");
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());
  ::unsetenv("HOME");
  const auto without_home =
      collect({{"b.txt", "~/Library/Messages/Attachments/b.txt"}, {"a.txt", "~rel/a.txt"}});
  // Restored before the first ASSERT, which returns from the test on failure and would leave later
  // tests in the scratch folder.
  fs::current_path(previous);
  ASSERT_TRUE(without_home.has_value());
  ASSERT_EQ(without_home->files.size(), 1u);
  EXPECT_EQ(without_home->files[0].source, "Attachments/b.txt");
  EXPECT_EQ(without_home->missing, 1u);
}

TEST_F(CollectMedia, ShortensNamesLongerThanTheFileSystemAllows) {
  write_file(attachments / "a", "1");
  write_file(attachments / "b", "2");
  std::string label;
  while (label.size() < 300) label += "Été ";
  // "Été " takes 6 bytes, so the loop stops at 50 repeats, or 300 bytes, and the extension makes
  // 304.
  label += ".mov";
  const auto summary = collect(
      {{label, "~/Library/Messages/Attachments/a"}, {label, "~/Library/Messages/Attachments/b"}});
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->files.size(), 2u);
  for (const auto& file : summary->files) {
    EXPECT_LE(file.name.size(), 255u);
    EXPECT_TRUE(file.name.ends_with(".mov"));
    // A cut in the middle of a two-byte "é" would leave invalid UTF-8.
    EXPECT_TRUE(text::is_valid_utf8(file.name));
  }
  // Both attachments carry the same label, so the names must still differ after being shortened.
  EXPECT_NE(summary->files[0].name, summary->files[1].name);
}

TEST_F(CollectMedia, GivesOneNameToEveryAttachmentOfOneFile) {
  write_file(attachments / "a/photo.jpg", std::string(1000, 'p'));
  fs::create_directories(attachments / "b");
  // A hard link is a second path to the same file, with no link to resolve. Comparing resolved
  // paths would take it for another file.
  fs::create_hard_link(attachments / "a/photo.jpg", attachments / "b/copie.jpg");
  fs::create_symlink(attachments / "a/photo.jpg", attachments / "raccourci.jpg");
  write_file(attachments / "c/photo.jpg", std::string(1000, 'p'));  // same bytes, another file
  std::vector<ChatMessage> messages;
  for (int i = 0; i < 1000; ++i) {
    messages.push_back(
        {"Moi", "", {{"photo.jpg", "~/Library/Messages/Attachments/a/photo.jpg"}}, {}});
  }
  messages.push_back({"Moi",
                      "",
                      {{"copie.jpg", "~/Library/Messages/Attachments/b/copie.jpg"},
                       {"raccourci.jpg", "~/Library/Messages/Attachments/raccourci.jpg"},
                       {"photo.jpg", "~/Library/Messages/Attachments/c/photo.jpg"}},
                      {}});
  auto summary = collect_media(messages);
  ASSERT_TRUE(summary.has_value());
  std::vector<std::string> names;
  for (const auto& file : summary->files) names.push_back(file.name);
  // The list is sorted by name, and a space sorts before a dot, so the file named second comes
  // first.
  EXPECT_THAT(names, ElementsAre("photo (2).jpg", "photo.jpg"));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(messages[i].attachments.size(), 1u);
    EXPECT_EQ(messages[i].attachments[0].label, "Médias/photo.jpg");
  }
  EXPECT_EQ(messages[1000].attachments[0].label, "Médias/photo.jpg");
  EXPECT_EQ(messages[1000].attachments[1].label, "Médias/photo.jpg");
  EXPECT_EQ(messages[1000].attachments[2].label, "Médias/photo (2).jpg");

  // Left out after all, the file takes every attachment naming it along.
  auto media = std::move(*summary);
  // A copy, not a reference: leave_out removes this entry from media.files, which would leave a
  // reference to it pointing at something else.
  const MediaFile shared = media.files[1];
  // 1000 single attachments plus the hard link and the symlink in the last message make 1002.
  EXPECT_EQ(leave_out(messages, media, {&media.files[1]}), 1002u);
  ASSERT_EQ(media.files.size(), 1u);
  EXPECT_EQ(media.files[0].name, "photo (2).jpg");
  EXPECT_THAT(messages[0].attachments, IsEmpty());
  EXPECT_THAT(messages[1000].attachments,
              ElementsAre(AttachmentRef{"Médias/photo (2).jpg",
                                        "~/Library/Messages/Attachments/c/photo.jpg"}));
  EXPECT_EQ(shared.source, "Attachments/a/photo.jpg");
}

// Records each report and asks to cancel once cancel_after reports have arrived, so a test picks
// the exact point where collecting stops.
struct RecordingObserver : ExportObserver {
  void on_progress(const ExportProgress& progress) override { seen.push_back(progress); }
  bool cancel_requested() const override { return seen.size() >= cancel_after; }

  std::vector<ExportProgress> seen;
  // Converting -1 gives the largest std::size_t, a count no test reaches, so by default nothing is
  // cancelled.
  std::size_t cancel_after = static_cast<std::size_t>(-1);
};

TEST_F(CollectMedia, NamesInReadOrderListsByNameAndCountsMissingFiles) {
  write_file(attachments / "x/IMG_0001.HEIC", "un");
  write_file(attachments / "y/IMG_0001.HEIC", "deux");
  write_file(attachments / "z/Autre.png", "trois");
  const std::string in = "~/Library/Messages/Attachments/";
  // Four attachments have a path, which gives the first total of 4. The one without a path is
  // dropped and enters neither the total nor the missing count.
  std::vector<ChatMessage> messages = {
      {"Moi", "texte seul", {{"média indisponible", std::nullopt}}, {}},
      {"Moi", "", {{"IMG_0001.HEIC", in + "x/IMG_0001.HEIC"}, {"parti.jpg", in + "parti.jpg"}}, {}},
      {"Eux",
       "",
       {{"IMG_0001.HEIC", in + "y/IMG_0001.HEIC"}, {"Autre.png", in + "z/Autre.png"}},
       {}},
  };
  RecordingObserver observer;
  const auto summary = collect_media(messages, &observer);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->missing, 1u);
  EXPECT_THAT(messages[0].attachments, IsEmpty());
  EXPECT_THAT(messages[1].attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001.HEIC", in + "x/IMG_0001.HEIC"}));
  // "x" was read first and keeps the plain name, so the file from "y" gets the number.
  EXPECT_THAT(messages[2].attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001 (2).HEIC", in + "y/IMG_0001.HEIC"},
                          AttachmentRef{"Médias/Autre.png", in + "z/Autre.png"}));
  std::vector<std::string> names;
  for (const auto& file : summary->files) names.push_back(file.name);
  EXPECT_THAT(names, ElementsAre("Autre.png", "IMG_0001 (2).HEIC", "IMG_0001.HEIC"));
  EXPECT_EQ(summary->files[1].source, "Attachments/y/IMG_0001.HEIC");
  // The missing file is not counted as copied: it leaves the total.
  EXPECT_THAT(observer.seen, ElementsAre(ExportProgress{ExportPhase::copying, 1, 4},
                                         ExportProgress{ExportPhase::copying, 1, 3},
                                         ExportProgress{ExportPhase::copying, 2, 3},
                                         ExportProgress{ExportPhase::copying, 3, 3}));
}

TEST_F(CollectMedia, StopsOnlyWhenCancelled) {
  write_file(attachments / "a.jpg", "a");
  write_file(attachments / "c.jpg", "c");
  std::vector<ChatMessage> messages = {
      {"Moi",
       "",
       {{"a.jpg", "~/Library/Messages/Attachments/a.jpg"},
        {"c.jpg", "~/Library/Messages/Attachments/c.jpg"}},
       {}},
  };
  RecordingObserver observer;
  // The request turns true right after the first report, while "c.jpg" is still to come.
  observer.cancel_after = 1;
  EXPECT_EQ(collect_media(messages, &observer).error(), std::errc::operation_canceled);
  // A single report shows that the second file was not processed after the request.
  EXPECT_EQ(observer.seen.size(), 1u);
}

}  // namespace
}  // namespace parlivo::exports
