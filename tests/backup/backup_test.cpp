// Phone backups as a source: what a backup gives is what the same database gives as a Mac's
// chat.db, and a broken or hostile manifest leads nowhere outside the backup.
#include "core/backup/backup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/backup/property_list.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/export/export_conversation.hpp"
#include "core/store/database.hpp"
#include "tools/fixtures/fixture_backup.hpp"
#include "tools/fixtures/png_image.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace parlivo {
namespace {

namespace fs = std::filesystem;
using commands::Json;
using fixtures::BackupOptions;
using fixtures::ScratchFolder;

// Relative on purpose: it is appended to whichever scratch home a test gives the program as HOME,
// so the machine's real backups are never listed.
const fs::path kBackups = "Library/Application Support/MobileSync/Backup";
// The paths under which the backup's manifest lists the two attachments that MacHome stores in
// ~/Library/Messages/Attachments. The parts from ab/01 and cd/02 on must stay the same in both
// places, since the cases below name these files to leave them out or cut them short.
constexpr const char* kPhoto = "Library/SMS/Attachments/ab/01/photo.png";
constexpr const char* kNote = "Library/SMS/Attachments/cd/02/note.txt";

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing the word, adding an escaped quote and opening it again: a'b becomes 'a'\''b'.
// Spaces, accents and dollar signs in folder names therefore reach the program unchanged.
std::string shell_quoted(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Gives what the command writes on standard output; standard error is included only if the command
// line redirects it. The exit code is -1 when the process did not exit normally, and is left
// untouched when the pipe could not be opened, in which case the output is empty.
std::string run(const std::string& command_line, int* exit_code = nullptr) {
  FILE* pipe = ::popen(command_line.c_str(), "r");
  std::string output;
  if (pipe == nullptr) return output;
  char buffer[4096];
  // The pipe is drained to its end before pclose waits for the process; a command with much to say
  // would otherwise block on a full pipe. fread gives 0 at the end, which stops the loop.
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

/// The harness in one session: one command a line in, one answer a line out.
/// Its temporary folder is `temporary` (the input's own folder when empty); standard error is
/// read with the answers.
std::vector<std::string> session(const fs::path& home, const std::vector<std::string>& commands,
                                 const fs::path& temporary = {}) {
  ScratchFolder input_folder("parlivo-session");
  const fs::path input = input_folder.path() / "commands";
  const fs::path tmpdir = temporary.empty() ? input_folder.path() : temporary;
  {
    // The stream lives in its own block so that it is flushed and closed before the shell opens
    // the file as standard input.
    std::ofstream out(input);
    for (const auto& command : commands) out << command << "\n";
  }
  // env -i clears the environment, so the program sees only the home, temporary folder, path and
  // time zone given here. UTC keeps the expected dates the same on every machine. With standard
  // error merged in, a stray diagnostic adds a line and breaks the tests that count answers
  // exactly.
  const std::string output = run(
      "env -i HOME=" + shell_quoted(home.string()) + " TMPDIR=" + shell_quoted(tmpdir.string()) +
      " PATH=/usr/bin:/bin TZ=UTC '" PARLIVO_BINARY_DIR "/parlivo-invoke' --session < " +
      shell_quoted(input.string()) + " 2>&1");
  std::vector<std::string> lines;
  std::istringstream stream(output);
  // Answers are matched to commands by position, so an empty line in the middle would count as
  // one. The newline after the last answer adds none.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

/// Every file of an archive, by its name in the archive.
std::map<std::string, std::string> archive_contents(const fs::path& archive) {
  // Comparing the unpacked files rather than the zips leaves out entry order, timestamps and
  // compression, which may differ between two exports of the same messages. An archive that unzip
  // cannot open gives an empty map, so an equality between two results means something only beside
  // a check that the export succeeded.
  ScratchFolder unpacked("parlivo-unzip");
  run("unzip -q " + shell_quoted(archive.string()) + " -d " +
      shell_quoted(unpacked.path().string()));
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The key keeps the folders inside the archive, as in "Parlivo — Léa/Médias/photo.png".
    // Directories themselves are skipped, so an empty one would not show in a comparison.
    files[entry.path().lexically_relative(unpacked.path()).string()] = bytes.str();
  }
  return files;
}

/// A Mac home with one conversation: texts, a photo and a note, and (for the hostile cases)
/// two attachments whose files the Mac does not have.
struct MacHome {
  // The tests depend on the totals built here: two chats, three messages, two attachments with
  // content and two without. Adding a message or an attachment changes the row counts and the
  // media and missing figures they expect.
  explicit MacHome(const fs::path& path) : home(path) {
    const auto lea = home.add_handle("+33612345678");
    chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    const auto paul = home.add_handle("paul@example.fr");
    // The group holds no message but is still listed, ahead of the conversation with messages.
    // Tests that look up a title by position find the group at 0 and the other chat at 1.
    home.add_chat({.chat_identifier = "chat7", .display_name = "Famille", .handles = {lea, paul}});
    home.add_message(chat, {.text = "Coucou, tu as la photo ?",
                            .date = fixtures::nanoseconds_since_2001(2026, 12, 24, 18, 0, 0),
                            .handle = lea});
    home.add_message(chat,
                     {.text = "La voilà",
                      .date = fixtures::nanoseconds_since_2001(2026, 12, 24, 18, 5, 0),
                      .is_from_me = 1,
                      .attachments = {{.filename = "~/Library/Messages/Attachments/ab/01/photo.png",
                                       .transfer_name = "photo.png",
                                       .mime_type = "image/png",
                                       .content = fixtures::make_png(4, 3, 0x3366cc, 0x3366cc)},
                                      {.filename = "~/Library/Messages/Attachments/cd/02/note.txt",
                                       .transfer_name = "note.txt",
                                       .mime_type = "text/plain",
                                       .content = std::string("liste de courses\n")}}});
    // Neither attachment is given content, so the Mac has no file for them. The first path also
    // climbs: its four ".." go from Attachments through Messages and Library to the home, then to
    // the folder above it. The message has no text, yet it counts among the three.
    home.add_message(
        chat, {.date = fixtures::nanoseconds_since_2001(2026, 12, 24, 18, 6, 0),
               .handle = lea,
               .attachments = {{.filename = "~/Library/Messages/Attachments/../../../../secret.png",
                                .transfer_name = "secret.png"},
                               {.filename = "~/Library/Messages/Attachments/ef/03/climb.png",
                                .transfer_name = "climb.png"}}});
    // Comes last, once each chat, message and attachment has been added. Tests later pass the same
    // object to write_backup, which is what makes a backup comparable with this Mac.
    home.write();
  }
  fixtures::FixtureHome home;
  fixtures::ChatRef chat;
};

/// Every file under `folder` that holds a plain SQLite database or `text`.
std::vector<std::string> files_holding_plaintext(const fs::path& folder, const std::string& text) {
  // Whole files are searched as bytes, so a database header is found at any offset and not just at
  // the start. The paths are returned rather than a yes or no, so that a failed comparison with
  // the empty list names the files concerned.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string contents = bytes.str();
    if (contents.find("SQLite format 3") != std::string::npos ||
        contents.find(text) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Holds a Mac home and a separate phone home, where each test writes backups made from the Mac's
// own database. Since the messages are the same on both sides, the Mac's answer serves as the
// expected one for the backup, and few results have to be spelled out.
class PhoneBackup : public testing::Test {
 protected:
  PhoneBackup() : mac(mac_folder.path()) {}

  // The folder name doubles as the backup's identity: the same text follows "backup:" in a source
  // id and is what unlock_backup and open_backup take.
  fs::path backup_path(const std::string& name) const {
    return phone_home.path() / kBackups / name;
  }

  // No source is set, and the export then reads the Mac database found through HOME. A test that
  // wants a backup has to assign the source itself, and one that calls the export in this process
  // has to set HOME first.
  exports::ExportRequest request(const fs::path& output) const {
    return {mac.chat.id(), "Léa", "Moi", output.string()};
  }

  // Must stay declared before mac: members are initialised in declaration order, and the
  // constructor passes this folder's path to MacHome, which writes its database there.
  ScratchFolder mac_folder{"parlivo-mac"};
  ScratchFolder phone_home{"parlivo-phone"};
  ScratchFolder outputs{"parlivo-out"};
  MacHome mac;
};

/// The archive of the Mac's own export, with what `changes` takes out of it.
struct BackupCase {
  const char* name;
  BackupOptions options;
  // The two counts are what the export must report. The hostile attachments give one missing and
  // one unreadable in each case. A photo or note that is not listed, or listed without its file,
  // makes that 2 and 1; a photo cut short makes it 1 and 2.
  std::size_t missing;
  std::size_t unreadable;
  std::vector<std::string> left_out_of_archive;
};

// Exports the conversation once from the Mac as the reference, then from eight backups of the same
// database: four kinds of damage, each with and without encryption. Each archive must equal the
// reference minus the files that its case takes away.
TEST_F(PhoneBackup, ExportsWhatTheSameDatabaseGivesAsAMacDatabase) {
  // Two attachments are not on the Mac, nor readable in any backup: the stored path that climbs
  // out and the one whose manifest entry names a file outside the backup.
  const std::vector<fixtures::RawManifestEntry> hostile = {
      {"Library/SMS/Attachments/../../../../secret.png",
       fixtures::backup_file_id("MediaDomain", "secret")},
      {"Library/SMS/Attachments/ef/03/climb.png", "../../../../../../etc/passwd"}};
  const BackupCase cases[] = {
      {"unencrypted", {.raw_entries = hostile}, 1, 1, {}},
      {"attachment not in the manifest",
       {.left_out = {kPhoto}, .raw_entries = hostile},
       2,
       1,
       {"Parlivo — Léa/Médias/photo.png"}},
      {"listed without its file",
       {.without_file = {kNote}, .raw_entries = hostile},
       2,
       1,
       {"Parlivo — Léa/Médias/note.txt"}},
      {"stored file cut short",
       {.truncated = {kPhoto}, .raw_entries = hostile},
       1,
       2,
       {"Parlivo — Léa/Médias/photo.png"}},
  };
  // A file where the climbing entries would lead, which must never be read.
  std::ofstream(phone_home.path() / "secret.png") << "hors de la sauvegarde";

  ::setenv("HOME", mac_folder.path().c_str(), 1);
  const fs::path mac_output = outputs.path() / "mac";
  fs::create_directories(mac_output);
  const auto from_mac = exports::export_conversation(request(mac_output));
  ASSERT_TRUE(from_mac);
  // On the Mac both hostile attachments are simply absent, hence 2. The backups report the same
  // two as one missing and one unreadable.
  EXPECT_EQ(from_mac->missing_attachments, 2u);
  const auto mac_archive = archive_contents(from_mac->archive_path);
  // Pins the name used in the cases: erasing a name that the reference does not hold would change
  // nothing and go unnoticed.
  ASSERT_TRUE(mac_archive.contains("Parlivo — Léa/Médias/photo.png"));

  for (const bool encrypted : {false, true}) {
    // Each case is copied, because the encrypted round writes a password into its options and the
    // table is const.
    for (auto c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encrypted ? ", encrypted" : ""));
      const std::string folder_name = std::string(c.name) + (encrypted ? " chiffrée" : "");
      const fs::path folder = backup_path(folder_name);
      if (encrypted) c.options.password = "mot de passe";
      fixtures::write_backup(mac.home, folder, c.options);
      ::setenv("HOME", phone_home.path().c_str(), 1);
      // Stays null for an unencrypted backup. An encrypted one has to be unlocked first, by its
      // name under HOME, and the keys that come out are handed to the opening call.
      std::shared_ptr<const backup::ClassKeys> keys;
      if (encrypted) {
        auto unlocked = backup::unlock_backup(folder_name, "mot de passe");
        ASSERT_TRUE(unlocked);
        keys = *unlocked;
      }
      auto source = backup::open_backup_at(folder, keys);
      ASSERT_TRUE(source);
      // The archive takes its name from the conversation, which is the same in each round, so
      // every backup gets an output folder of its own.
      const fs::path output = outputs.path() / folder_name;
      fs::create_directories(output);
      exports::ExportRequest from_phone = request(output);
      from_phone.source = *source;
      const auto exported = export_conversation(from_phone);
      ASSERT_TRUE(exported);
      EXPECT_EQ(exported->missing_attachments, c.missing);
      EXPECT_EQ(exported->unreadable_attachments, c.unreadable);
      // A fresh copy for each round, since the lines below erase entries from it.
      auto expected = mac_archive;
      for (const auto& entry : c.left_out_of_archive) expected.erase(entry);
      auto archive = archive_contents(exported->archive_path);
      // The transcript names only the files the archive holds; the rest must be byte for byte.
      if (!c.left_out_of_archive.empty()) {
        expected.erase("Parlivo — Léa/_chat.txt");
        ASSERT_TRUE(archive.contains("Parlivo — Léa/_chat.txt"));
        archive.erase("Parlivo — Léa/_chat.txt");
      }
      EXPECT_EQ(archive, expected);
      for (const auto& [name, bytes] : archive) {
        // Looks for the decoy's content rather than its name, so it would be noticed under
        // whatever name it had been archived.
        EXPECT_EQ(bytes.find("hors de la sauvegarde"), std::string::npos) << name;
      }
    }
  }
}

// Runs the same commands through the harness for the Mac and for a backup and compares the
// answers, beside three sources that must be refused: an unfinished backup, a folder whose
// Info.plist is no property list, and an id that climbs out of the backups folder.
TEST_F(PhoneBackup, TheHarnessListsSourcesAndReadsABackupLikeTheMacDatabase) {
  fixtures::write_backup(mac.home, backup_path("00008110-000A1B2C3D4E5F60"), {});
  fixtures::write_backup(mac.home, backup_path("00008110-0000INPROGRESS"),
                         {.device_name = "iPhone de Paul", .finished = false});
  fs::create_directories(backup_path("pas une sauvegarde"));
  std::ofstream(backup_path("pas une sauvegarde") / "Info.plist") << "rien";

  const auto mac_lines = session(mac_folder.path(), {R"({"command":"list_conversations"})"});
  ASSERT_EQ(mac_lines.size(), 1u);
  // Left open just after the quote that starts the output folder. Each use appends the folder,
  // then either closes the string and both objects, or closes the string and adds a sourceId
  // first.
  const std::string export_args =
      R"({"conversationId":")" + mac.chat.id() +
      R"(","conversationName":"Léa","selfName":"Moi","outputDirectory":")";
  const fs::path mac_output = outputs.path() / "mac";
  const fs::path phone_output = outputs.path() / "phone";
  fs::create_directories(mac_output);
  fs::create_directories(phone_output);
  const auto mac_export = session(
      mac_folder.path(),
      {R"({"command":"export_conversation","args":)" + export_args + mac_output.string() + "\"}}"});

  const auto lines = session(
      phone_home.path(),
      {R"({"command":"list_sources"})",
       R"({"command":"list_conversations","args":{"sourceId":"backup:00008110-000A1B2C3D4E5F60"}})",
       R"({"command":"list_conversations","args":{"sourceId":"backup:00008110-0000INPROGRESS"}})",
       R"({"command":"list_conversations","args":{"sourceId":"backup:pas une sauvegarde"}})",
       R"({"command":"list_conversations","args":{"sourceId":"backup:../../.."}})",
       R"({"command":"export_conversation","args":)" + export_args + phone_output.string() +
           R"(","sourceId":"backup:00008110-000A1B2C3D4E5F60"}})",
       "pas du JSON"});
  // Seven commands, seven answers: a refused source or a line that is not JSON is answered in its
  // place and does not end the session.
  ASSERT_EQ(lines.size(), 7u);
  // The Mac comes first. The two backups have the same date, and 0000INPROGRESS is expected before
  // 000A1B2C3D4E5F60. The inProgress member appears only on the unfinished backup, and the folder
  // with the broken Info.plist is left out of the list altogether.
  EXPECT_EQ(lines[0],
            R"({"ok":[{"id":"mac","name":"Messages sur ce Mac"},)"
            R"({"id":"backup:00008110-0000INPROGRESS","name":"iPhone de Paul","system":"17.5",)"
            R"("encrypted":false,"date":"2027-01-03T09:30:00","inProgress":true},)"
            R"({"id":"backup:00008110-000A1B2C3D4E5F60","name":"iPhone de Camille",)"
            R"("system":"17.5","encrypted":false,"date":"2027-01-03T09:30:00"}]})");
  EXPECT_EQ(lines[1], mac_lines[0]);
  EXPECT_EQ(lines[2], R"({"error":"Cette sauvegarde n’est pas terminée."})");
  EXPECT_EQ(lines[3], R"({"error":"Cette sauvegarde est introuvable."})");
  EXPECT_EQ(lines[4], R"({"error":"Cette sauvegarde est introuvable."})");
  EXPECT_EQ(lines[6], R"({"error":"Commande invalide."})");

  ASSERT_EQ(mac_export.size(), 1u);
  ASSERT_TRUE(mac_export[0].starts_with(R"({"ok":)")) << mac_export[0];
  ASSERT_TRUE(lines[5].starts_with(R"({"ok":)")) << lines[5];
  EXPECT_EQ(archive_contents(phone_output / "Parlivo — Léa.zip"),
            archive_contents(mac_output / "Parlivo — Léa.zip"));
}

TEST_F(PhoneBackup, AFolderTheUserAddsIsListedRememberedAndReadLikeAFoundOne) {
  const fs::path disk = phone_home.path() / "Disque externe";
  const fs::path plain = disk / "Sauvegarde de Camille";
  const fs::path locked = disk / "Sauvegarde chiffrée";
  fixtures::write_backup(mac.home, plain, {.device_name = "iPhone ancien"});
  fixtures::write_backup(mac.home, locked, {.password = "mdp"});
  fixtures::write_backup(mac.home, backup_path("00008110-000A1B2C3D4E5F60"), {});
  // Things that must not pass for a new source: a folder that holds no backup, a plain file, and a
  // link that leads to a backup already added under its real path.
  fs::create_directories(disk / "Photos");
  std::ofstream(disk / "note.txt") << "rien";
  fs::create_directory_symlink(plain, disk / "raccourci");

  // The path goes through the JSON library, which adds the quotes and escapes whatever the folder
  // name contains.
  const auto add = [](const fs::path& folder) {
    return R"({"command":"add_source","args":{"folder":)" + nlohmann::json(folder.string()).dump() +
           "}}";
  };
  const auto listing = [](const std::string& source) {
    return R"({"command":"list_conversations","args":{"sourceId":")" + source + R"("}})";
  };
  const auto mac_lines = session(mac_folder.path(), {R"({"command":"list_conversations"})"});
  ASSERT_EQ(mac_lines.size(), 1u);
  const std::string not_a_backup =
      R"({"error":"Ce dossier n’est pas une sauvegarde d’iPhone lisible."})";
  const std::string not_found = R"({"error":"Cette sauvegarde est introuvable."})";
  const std::string still_locked =
      "{\"error\":\"Cette sauvegarde est chiffrée\u202F: déverrouillez-la d’abord.\"}";
  const std::string plain_entry =
      R"({"id":"added-backup:1","name":"iPhone ancien","system":"17.5","encrypted":false,)"
      R"("date":"2027-01-03T09:30:00"})";
  const std::string found_entry =
      R"({"id":"backup:00008110-000A1B2C3D4E5F60","name":"iPhone de Camille","system":"17.5",)"
      R"("encrypted":false,"date":"2027-01-03T09:30:00"})";

  // Answers 0 to 4 are the refusals: no backup, a file, a folder that does not exist, a relative
  // path, and the parent of a backup. Answers 5 to 7 are accepted and 8 is the list. Then 9 reads
  // the added backup, and 10 to 13 try ids that name nothing: a number not yet given, one with a
  // leading zero, zero itself, and a path.
  const auto first = session(
      phone_home.path(),
      {add(disk / "Photos"), add(disk / "note.txt"), add(disk / "absent"),
       add("Disque externe/Sauvegarde de Camille"), add(disk), add(plain), add(disk / "raccourci"),
       add(backup_path("00008110-000A1B2C3D4E5F60")), R"({"command":"list_sources"})",
       listing("added-backup:1"), listing("added-backup:2"), listing("added-backup:01"),
       listing("added-backup:0"), listing("added-backup:" + plain.string())});
  ASSERT_EQ(first.size(), 14u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(first[i], not_a_backup) << i;
  // One folder, however it is reached, is one source; one found in the backups folder keeps the
  // id it has there.
  EXPECT_EQ(first[5], R"({"ok":)" + plain_entry + "}");
  EXPECT_EQ(first[6], first[5]);
  EXPECT_EQ(first[7], R"({"ok":)" + found_entry + "}");
  // Backups found in the usual folder come before added ones. The backup there was passed to
  // add_source as well, yet it appears once and under its own id.
  EXPECT_EQ(first[8], R"({"ok":[{"id":"mac","name":"Messages sur ce Mac"},)" + found_entry + "," +
                          plain_entry + "]}");
  EXPECT_EQ(first[9], mac_lines[0]);
  for (std::size_t i = 10; i < 14; ++i) EXPECT_EQ(first[i], not_found) << i;

  // Remembered in the data folder, as the one folder added, in a file written whole.
  const fs::path data = phone_home.path() / ".local/share/parlivo";
  std::vector<std::string> data_files;
  for (const auto& entry : fs::directory_iterator(data)) {
    data_files.push_back(entry.path().filename().string());
  }
  // The exact list also shows that no temporary file stayed behind after the write.
  EXPECT_EQ(data_files, std::vector<std::string>{"added-backups.json"});
  std::ifstream remembered(data / "added-backups.json");
  const auto memory = nlohmann::json::parse(remembered);
  // Only the one folder added from outside is kept, not the refused ones nor the one in the
  // backups folder. The comparison uses the canonical path, because a scratch folder may itself be
  // reached through a link.
  EXPECT_EQ(memory["folders"], nlohmann::json::array({fs::canonical(plain).string()}));

  // Another launch lists it still, and adds and unlocks an encrypted one after it.
  const auto second = session(
      phone_home.path(),
      {add(locked), listing("added-backup:2"),
       R"({"command":"unlock_source","args":{"sourceId":"added-backup:2","password":"mdp"}})",
       listing("added-backup:2"), listing("added-backup:1")});
  ASSERT_EQ(second.size(), 5u);
  EXPECT_TRUE(second[0].starts_with(R"({"ok":{"id":"added-backup:2","name":"iPhone de Camille",)"))
      << second[0];
  EXPECT_NE(second[0].find(R"("encrypted":true)"), std::string::npos) << second[0];
  EXPECT_EQ(second[1], still_locked);
  EXPECT_EQ(second[2], R"({"ok":null})");
  EXPECT_EQ(second[3], mac_lines[0]);
  EXPECT_EQ(second[4], mac_lines[0]);

  // A folder gone (its disk unplugged) is left out without a word, and the others keep their id.
  fs::rename(plain, disk / "débranché");
  const auto third = session(
      phone_home.path(),
      {R"({"command":"list_sources"})", listing("added-backup:1"), listing("added-backup:2")});
  ASSERT_EQ(third.size(), 3u);
  // The second folder is still number 2: ids follow the place in the remembered list, not the
  // folders that are present. Renumbering would make an id kept by a caller point at another
  // backup.
  EXPECT_TRUE(third[0].starts_with(R"({"ok":[{"id":"mac","name":"Messages sur ce Mac"},)" +
                                   found_entry + R"(,{"id":"added-backup:2",)"))
      << third[0];
  EXPECT_EQ(third[0].find("added-backup:1"), std::string::npos) << third[0];
  EXPECT_EQ(third[1], not_found);
  // The password given in the previous session does not carry over, so the backup is locked again
  // in a new process.
  EXPECT_EQ(third[2], still_locked);
}

// Adding must still work when nothing can be remembered. A file named .local stands where a parent
// of the data folder should be, so that folder cannot be created: the id works for the rest of the
// session, and the next session does not know it.
TEST_F(PhoneBackup, AFolderAddedWhereTheDataFolderCannotBeWrittenServesThisLaunchOnly) {
  const fs::path folder = phone_home.path() / "Disque externe" / "Sauvegarde";
  fixtures::write_backup(mac.home, folder, {});
  // Where the data folder would be, a file.
  std::ofstream(phone_home.path() / ".local") << "pas un dossier";
  const std::string add = R"({"command":"add_source","args":{"folder":)" +
                          nlohmann::json(folder.string()).dump() + "}}";
  const std::string listing =
      R"({"command":"list_conversations","args":{"sourceId":"added-backup:1"}})";
  const auto first = session(phone_home.path(), {add, listing});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].starts_with(R"({"ok":{"id":"added-backup:1",)")) << first[0];
  EXPECT_TRUE(first[1].starts_with(R"({"ok":[)")) << first[1];
  const auto next = session(phone_home.path(), {listing});
  EXPECT_EQ(next, std::vector<std::string>{R"({"error":"Cette sauvegarde est introuvable."})"});
}

TEST_F(PhoneBackup, AFolderRememberedInTheBackupsFolderIsListedOnceByItsName) {
  // Remembered by an earlier launch, then moved into the backups folder.
  const fs::path folder = backup_path("00008110-000A1B2C3D4E5F60");
  fixtures::write_backup(mac.home, folder, {});
  const fs::path data = phone_home.path() / ".local/share/parlivo";
  fs::create_directories(data);
  // Written by hand in the form the program keeps, a version and a list of canonical paths, to
  // stand for an earlier launch. The inner braces around the single path make a JSON array of one
  // element.
  std::ofstream(data / "added-backups.json")
      << nlohmann::json({{"version", 1}, {"folders", {fs::canonical(folder).string()}}}).dump();
  const auto lines =
      session(phone_home.path(),
              {R"({"command":"list_sources"})",
               R"({"command":"list_conversations","args":{"sourceId":"added-backup:1"}})"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"ok":[{"id":"mac","name":"Messages sur ce Mac"},)"
                      R"({"id":"backup:00008110-000A1B2C3D4E5F60","name":"iPhone de Camille",)"
                      R"("system":"17.5","encrypted":false,"date":"2027-01-03T09:30:00"}]})");
  // The remembered entry gives way to the found one, so its number answers nothing; the backup is
  // reached by its folder name alone.
  EXPECT_EQ(lines[1], R"({"error":"Cette sauvegarde est introuvable."})");
}

TEST_F(PhoneBackup, ABackupsOverviewIsTheMacDatabasesOverview) {
  fixtures::write_backup(mac.home, backup_path("en clair"), {});
  fixtures::write_backup(mac.home, backup_path("chiffrée"), {.password = "mdp", .iterations = 3});
  // The period is pasted in as raw JSON, so the word null goes in without quotes. The source is a
  // fragment that brings its own leading comma, and leaving it empty asks about the Mac.
  const auto describe = [this](const std::string& period, const std::string& source) {
    return R"({"command":"describe_conversation","args":{"conversationId":")" + mac.chat.id() +
           R"(","period":)" + period + source + "}}";
  };
  // The whole history, the single day on which the three messages fall, given as both bounds, and
  // a period that starts the day after and so holds no message.
  const std::string periods[] = {"null", R"({"from":"2026-12-24","to":"2026-12-24"})",
                                 R"({"from":"2026-12-25"})"};
  std::vector<std::string> mac_commands;
  for (const auto& period : periods) mac_commands.push_back(describe(period, ""));
  const auto mac_lines = session(mac_folder.path(), mac_commands);
  ASSERT_EQ(mac_lines.size(), std::size(periods));
  // The whole history counts the photo and the note, and the two attachments the Mac lacks.
  EXPECT_NE(mac_lines[0].find(R"("first":"2026-12-24T18:00:00")"), std::string::npos)
      << mac_lines[0];
  EXPECT_NE(mac_lines[0].find(R"("media":2,)"), std::string::npos) << mac_lines[0];
  EXPECT_NE(mac_lines[0].find(R"("missing":2,)"), std::string::npos) << mac_lines[0];

  const std::string clear = R"(,"sourceId":"backup:en clair")";
  const std::string encrypted = R"(,"sourceId":"backup:chiffrée")";
  std::vector<std::string> commands;
  for (const auto& period : periods) commands.push_back(describe(period, clear));
  commands.push_back(describe("null", encrypted));
  // The password comes first so that the source fragment, which begins with a comma, can follow it
  // unchanged.
  commands.push_back(R"({"command":"unlock_source","args":{"password":"mdp")" + encrypted + "}}");
  for (const auto& period : periods) commands.push_back(describe(period, encrypted));
  commands.push_back(describe("null", R"(,"sourceId":"backup:absente")"));
  const auto lines = session(phone_home.path(), commands);
  // With three periods there are 2 * 3 + 3 = 9 answers: 0 to 2 for the clear backup, 3 for the
  // encrypted one while locked, 4 for the unlocking, 5 to 7 for the encrypted one afterwards, and
  // 8 for a backup that does not exist. Period i of the encrypted backup is therefore at 3 + 2 +
  // i.
  ASSERT_EQ(lines.size(), 2 * std::size(periods) + 3);
  for (std::size_t i = 0; i < std::size(periods); ++i) {
    SCOPED_TRACE(periods[i]);
    EXPECT_EQ(lines[i], mac_lines[i]);
    EXPECT_EQ(lines[std::size(periods) + 2 + i], mac_lines[i]);
  }
  EXPECT_EQ(lines[std::size(periods)],
            R"({"error":"Cette sauvegarde est chiffrée : déverrouillez-la d’abord."})");
  EXPECT_EQ(lines[std::size(periods) + 1], R"({"ok":null})");
  EXPECT_EQ(lines.back(), R"({"error":"Cette sauvegarde est introuvable."})");
}

TEST_F(PhoneBackup, NothingIsWrittenIntoTheBackupFolder) {
  const fs::path folder = backup_path("00008110-000A1B2C3D4E5F60");
  fixtures::write_backup(mac.home, folder, {});
  // Listed after the backup is written and before it is opened, so a difference at the end can
  // come only from opening or exporting it. Names are what is compared, which shows files added or
  // removed.
  std::vector<std::string> before;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    before.push_back(entry.path().string());
  }
  ::setenv("HOME", phone_home.path().c_str(), 1);
  auto source = backup::open_backup_at(folder);
  ASSERT_TRUE(source);
  exports::ExportRequest from_phone = request(outputs.path());
  from_phone.source = *source;
  ASSERT_TRUE(exports::export_conversation(from_phone));
  std::vector<std::string> after;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    after.push_back(entry.path().string());
  }
  // A directory iterator gives its entries in no set order, so both lists are sorted before they
  // are compared.
  std::ranges::sort(before);
  std::ranges::sort(after);
  EXPECT_EQ(after, before);
}

// Newer messages may be only in SQLite's write-ahead log beside sms.db. A backup whose log is
// listed but cannot be read in full must be refused as unreadable, not opened with fewer messages
// and no warning.
TEST_F(PhoneBackup, MessagesLeftInAJournalAreNeverLeftOutWithoutAWord) {
  constexpr const char* kJournal = "Library/SMS/sms.db-wal";
  struct JournalCase {
    const char* name;
    BackupOptions options;
    // Whether open_backup must succeed. The same answer is expected with and without encryption.
    bool opens;
  };
  const JournalCase cases[] = {
      {"no journal", {}, true},
      {"empty journal", {.messages_journal = std::string()}, true},
      // SQLite finds no transaction in a log whose header is not one's, as the phone would.
      {"journal that is no log", {.messages_journal = std::string(4096, 'w')}, true},
      {"messages in the journal", {.messages_only_in_journal = true}, true},
      {"journal listed without its file",
       {.without_file = {kJournal}, .messages_only_in_journal = true},
       false},
      {"journal cut short", {.truncated = {kJournal}, .messages_only_in_journal = true}, false},
  };
  ::setenv("HOME", phone_home.path().c_str(), 1);
  for (const bool encrypted : {false, true}) {
    for (auto c : cases) {
      const std::string name = std::string(c.name) + (encrypted ? ", chiffrée" : "");
      SCOPED_TRACE(name);
      if (encrypted) c.options.password = "mdp";
      fixtures::write_backup(mac.home, backup_path(name), c.options);
      std::shared_ptr<const backup::ClassKeys> keys;
      if (encrypted) keys = *backup::unlock_backup(name, "mdp");
      const auto opened = backup::open_backup(name, keys);
      // Stops the test on a wrong outcome, so the lines below can take the error or the value
      // without asking again which one is there.
      ASSERT_EQ(opened.has_value(), c.opens);
      if (!c.opens) {
        EXPECT_EQ(opened.error(), backup::BackupError::unreadable);
        continue;
      }
      // Every message is read, whether sms.db holds it or only its journal.
      const auto db = (*opened)->open_database();
      ASSERT_TRUE(db);
      auto count = store::prepare(*db, "SELECT count(*) FROM message");
      ASSERT_TRUE(count);
      ASSERT_EQ(sqlite3_step(count->get()), SQLITE_ROW);
      // The three messages of MacHome, in each case that opens, including those where the main
      // file holds none of them.
      EXPECT_EQ(sqlite3_column_int(count->get(), 0), 3);
    }
  }
  // The messages of the journal are in it alone: sms.db read by itself has none.
  const fs::path messages =
      backup_path("messages in the journal") /
      fixtures::backup_file_id("HomeDomain", "Library/SMS/sms.db").substr(0, 2) /
      fixtures::backup_file_id("HomeDomain", "Library/SMS/sms.db");
  // A backup stores each file under its id, in a folder named by the id's first two characters;
  // hence the substr before the full id.
  sqlite3* raw = nullptr;
  // immutable=1 tells SQLite that the file cannot change, so it opens the main file alone and
  // ignores the journal. The parameter is read only because SQLITE_OPEN_URI makes the name a URI.
  ASSERT_EQ(sqlite3_open_v2(("file:" + messages.string() + "?immutable=1").c_str(), &raw,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  const store::Database alone(raw);
  auto count = store::prepare(alone, "SELECT count(*) FROM message");
  ASSERT_TRUE(count);
  ASSERT_EQ(sqlite3_step(count->get()), SQLITE_ROW);
  // Zero here proves that the three messages counted above came from the journal. That the query
  // can be prepared at all shows that the table itself is in the main file.
  EXPECT_EQ(sqlite3_column_int(count->get(), 0), 0);
}

// The same journal as above, now through the harness: listing and export must match the Mac's, and
// reading must leave no file in the backup or in the temporary folder. SQLite would ordinarily
// create an index beside a journal it reads, so these checks would show a database opened in
// place.
TEST_F(PhoneBackup, ConversationsOnlyInTheJournalAreListedAndExportedLikeTheMacs) {
  const fs::path mac_output = outputs.path() / "mac";
  fs::create_directories(mac_output);
  const std::string export_args =
      R"({"conversationId":")" + mac.chat.id() +
      R"(","conversationName":"Léa","selfName":"Moi","outputDirectory":")";
  const auto mac_lines = session(
      mac_folder.path(),
      {R"({"command":"list_conversations"})",
       R"({"command":"export_conversation","args":)" + export_args + mac_output.string() + "\"}}"});
  ASSERT_EQ(mac_lines.size(), 2u);
  ASSERT_TRUE(mac_lines[1].starts_with(R"({"ok":)")) << mac_lines[1];

  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "unencrypted");
    // Both folders are new for each round. The search for readable text covers the whole home, and
    // the plain backup of the first round would be found in a shared one.
    ScratchFolder home("parlivo-phone-journal");
    ScratchFolder temporary("parlivo-tmp");
    const fs::path folder = home.path() / kBackups / "00008110-0000JOURNAL";
    fixtures::write_backup(
        mac.home, folder,
        {.password = encrypted ? std::optional<std::string>("mdp") : std::optional<std::string>(),
         .messages_only_in_journal = true});
    std::vector<std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      before.push_back(entry.path().string());
    }
    const fs::path output = outputs.path() / (encrypted ? "encrypted" : "plain");
    fs::create_directories(output);
    const std::string source = R"("sourceId":"backup:00008110-0000JOURNAL")";
    // The unlock command is sent in both rounds, as a backup without encryption accepts it too.
    // The answers so keep the same positions whichever kind is read.
    const auto lines =
        session(home.path(),
                {R"({"command":"unlock_source","args":{)" + source + R"(,"password":"mdp"}})",
                 R"({"command":"list_conversations","args":{)" + source + "}}",
                 R"({"command":"export_conversation","args":)" + export_args + output.string() +
                     R"(",)" + source + "}}"},
                temporary.path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"ok":null})");
    EXPECT_EQ(lines[1], mac_lines[0]);
    ASSERT_TRUE(lines[2].starts_with(R"({"ok":)")) << lines[2];
    EXPECT_EQ(archive_contents(output / "Parlivo — Léa.zip"),
              archive_contents(mac_output / "Parlivo — Léa.zip"));
    // Read as it is: no index, no checkpoint, nothing beside the journal.
    std::vector<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      after.push_back(entry.path().string());
    }
    std::ranges::sort(before);
    std::ranges::sort(after);
    EXPECT_EQ(after, before);
    // The session was given this folder as TMPDIR, so a journal or database unpacked there and
    // left behind would show.
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    // Only for the encrypted round: an unencrypted backup holds its database in the clear, so the
    // search would rightly find it.
    if (encrypted) {
      EXPECT_EQ(files_holding_plaintext(home.path(), "tu as la photo"), std::vector<std::string>{});
    }
  }
}

// The messages' folder is replaced by a link to the very same files. Following it would open a
// complete database, so the expected failure can come only from refusing the link.
TEST_F(PhoneBackup, AStoredFolderThatIsALinkLeadsNowhere) {
  ::setenv("HOME", phone_home.path().c_str(), 1);
  const std::string messages_id = fixtures::backup_file_id("HomeDomain", "Library/SMS/sms.db");
  for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("mdp")}) {
    const std::string name = password ? "chiffrée" : "en clair";
    SCOPED_TRACE(name);
    const fs::path folder = backup_path(name);
    fixtures::write_backup(mac.home, folder, {.password = password});
    // The messages' folder moved out of the backup, a link left in its place.
    const fs::path outside = phone_home.path() / ("ailleurs " + name);
    // The folder is moved and not copied, which leaves its name free for the link. It lands in the
    // phone's home, outside the backup.
    fs::rename(folder / messages_id.substr(0, 2), outside);
    fs::create_directory_symlink(outside, folder / messages_id.substr(0, 2));
    std::shared_ptr<const backup::ClassKeys> keys;
    if (password) keys = *backup::unlock_backup(name, *password);
    const auto opened = backup::open_backup(name, keys);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), backup::BackupError::unreadable);
  }
}

TEST_F(PhoneBackup, UnlockingAnswersForEveryKindOfBackup) {
  // Four states are met in turn: not encrypted, unfinished, encrypted with a damaged keybag, and,
  // for the names that are never written, not there at all.
  fixtures::write_backup(mac.home, backup_path("en clair"), {});
  fixtures::write_backup(mac.home, backup_path("en cours"), {.password = "mdp", .finished = false});
  fixtures::write_backup(mac.home, backup_path("trousseau abîmé"), {.password = "mdp"});
  // The keybag's records cut in the middle of one.
  {
    const fs::path manifest = backup_path("trousseau abîmé") / "Manifest.plist";
    std::ifstream in(manifest, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    // The file is written again below, so the reader is closed first.
    in.close();
    // The list is parsed only to learn the keybag's exact bytes, which are then searched for in
    // the raw file. That works while the fixture stores data as plain bytes; an encoded form would
    // not be found, and the assertion on the position would stop the test.
    auto plist = backup::parse_property_list(text);
    ASSERT_TRUE(plist);
    const auto keybag = backup::data_member(plist->get(), "BackupKeyBag");
    ASSERT_TRUE(keybag);
    const auto at = text.find(*keybag);
    ASSERT_NE(at, std::string::npos);
    // Same length, so that the property list stays readable: a record's length made too long.
    text[at + 4] = '\x7f';
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
  }
  const auto unlock = [](const std::string& name) {
    return R"({"command":"unlock_source","args":{"sourceId":"backup:)" + name +
           R"(","password":"mdp"}})";
  };
  const auto lines =
      session(phone_home.path(),
              {unlock("en clair"), unlock("en cours"), unlock("trousseau abîmé"), unlock("absente"),
               unlock("../en clair"),
               R"({"command":"unlock_source","args":{"sourceId":"mac","password":"mdp"}})"});
  ASSERT_EQ(lines.size(), 6u);
  // A backup that is not encrypted has nothing to unlock and accepts any password.
  EXPECT_EQ(lines[0], R"({"ok":null})");
  // The unfinished state is reported even though the password given is the right one.
  EXPECT_EQ(lines[1], R"({"error":"Cette sauvegarde n’est pas terminée."})");
  EXPECT_EQ(lines[2], R"({"error":"Impossible de lire cette sauvegarde."})");
  EXPECT_EQ(lines[3], R"({"error":"Cette sauvegarde est introuvable."})");
  EXPECT_EQ(lines[4], R"({"error":"Cette sauvegarde est introuvable."})");
  // The Mac is a valid source to read but no backup, so unlocking it answers as for an unknown
  // one.
  EXPECT_EQ(lines[5], R"({"error":"Cette sauvegarde est introuvable."})");
}

// Goes through a whole session, locked, wrong password, right password, read, locked again, then
// searches the answers and folders it could touch for the password, the message text and any plain
// database.
TEST_F(PhoneBackup, AnEncryptedBackupIsReadWithItsPasswordAndNothingDecryptedIsWritten) {
  // The wrong password tried below, "soleil", is the first word of this one, so a single search
  // for that word catches either of them in an answer.
  const std::string password = "soleil d’hiver 42";
  const fs::path folder = backup_path("00008110-0000ENCRYPTED");
  fixtures::write_backup(mac.home, folder, {.password = password, .iterations = 3});
  ScratchFolder temporary("parlivo-tmp");
  const fs::path output = outputs.path() / "phone";
  fs::create_directories(output);
  const std::string source = R"("sourceId":"backup:00008110-0000ENCRYPTED")";

  const fs::path mac_output = outputs.path() / "mac";
  fs::create_directories(mac_output);
  const std::string export_args =
      R"({"conversationId":")" + mac.chat.id() +
      R"(","conversationName":"Léa","selfName":"Moi","outputDirectory":")";
  const auto mac_lines = session(
      mac_folder.path(),
      {R"({"command":"list_conversations"})",
       R"({"command":"export_conversation","args":)" + export_args + mac_output.string() + "\"}}"});
  ASSERT_EQ(mac_lines.size(), 2u);
  // The order matters, as each answer depends on the state left by those before it: refused while
  // locked, still locked after the wrong password, readable after the right one, and refused again
  // once lock_source has run.
  const auto lines = session(
      phone_home.path(),
      {R"({"command":"list_conversations","args":{)" + source + "}}",
       R"({"command":"unlock_source","args":{)" + source + R"(,"password":"soleil"}})",
       R"({"command":"unlock_source","args":{)" + source + R"(,"password":")" + password + R"("}})",
       R"({"command":"list_sources"})",
       R"({"command":"list_conversations","args":{)" + source + "}}",
       R"({"command":"export_conversation","args":)" + export_args + output.string() + R"(",)" +
           source + "}}",
       R"({"command":"lock_source","args":{)" + source + "}}",
       R"({"command":"list_conversations","args":{)" + source + "}}",
       R"({"command":"unlock_source","args":{)" + source + "}}",
       R"({"command":"unlock_source","args":{)" + source + R"(,"password":42}})"},
      temporary.path());
  ASSERT_EQ(lines.size(), 10u);
  const std::string locked =
      R"({"error":"Cette sauvegarde est chiffrée : déverrouillez-la d’abord."})";
  EXPECT_EQ(lines[0], locked);
  EXPECT_EQ(lines[1], R"({"error":"Mot de passe incorrect pour cette sauvegarde."})");
  EXPECT_EQ(lines[2], R"({"ok":null})");
  // The unlocked member is expected here because the list is asked for between the unlocking and
  // the locking.
  EXPECT_EQ(lines[3],
            R"({"ok":[{"id":"mac","name":"Messages sur ce Mac"},)"
            R"({"id":"backup:00008110-0000ENCRYPTED","name":"iPhone de Camille","system":"17.5",)"
            R"("encrypted":true,"date":"2027-01-03T09:30:00","unlocked":true}]})");
  EXPECT_EQ(lines[4], mac_lines[0]);
  EXPECT_TRUE(lines[5].starts_with(R"({"ok":)")) << lines[5];
  EXPECT_EQ(lines[6], R"({"ok":null})");
  EXPECT_EQ(lines[7], locked);
  // The last two commands are malformed, one without a password and one with a number. The
  // messages name the argument and do not repeat the value received.
  EXPECT_EQ(lines[8], R"({"error":"Argument manquant pour la commande unlock_source : password"})");
  EXPECT_EQ(lines[9], R"({"error":"Argument invalide pour la commande unlock_source : password )"
                      R"(doit être une chaîne"})");

  for (const auto& line : lines) {
    EXPECT_EQ(line.find("soleil"), std::string::npos) << line;
  }
  // The archive is the one the same database gives as a Mac's, attachments included.
  const auto archive = archive_contents(output / "Parlivo — Léa.zip");
  EXPECT_TRUE(archive.contains("Parlivo — Léa/Médias/photo.png"));
  EXPECT_EQ(archive, archive_contents(mac_output / "Parlivo — Léa.zip"));
  // Nothing readable was left by the session: the temporary folder is empty, the output holds
  // the archive alone, and the backup (and the home around it) holds no plain database nor any
  // message text.
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  std::vector<std::string> outputs_left;
  for (const auto& entry : fs::directory_iterator(output)) {
    outputs_left.push_back(entry.path().filename().string());
  }
  // The exact list shows that no partial archive or working file stays beside the finished one.
  EXPECT_EQ(outputs_left, std::vector<std::string>{"Parlivo — Léa.zip"});
  EXPECT_EQ(files_holding_plaintext(phone_home.path(), "tu as la photo"),
            std::vector<std::string>{});
  // Nor the password, anywhere the session could write.
  EXPECT_EQ(files_holding_plaintext(phone_home.path(), password), std::vector<std::string>{});
  EXPECT_EQ(files_holding_plaintext(outputs.path(), password), std::vector<std::string>{});
}

// Reads one address book in four situations, encrypted or not and with consent or not. Without
// consent the backup must give exactly what the Mac gives without names; with it, names come from
// the phone's cards and not from the Mac's contacts.
TEST_F(PhoneBackup, TheBackupsOwnAddressBookNamesItsConversationsWithTheSameConsent) {
  // The cards differ from the handles in form: the number is written with spaces and the address
  // with capitals. The first two share one number, so the nameless card must neither take the
  // second one's name nor hide it.
  const std::vector<fixtures::BackupContact> book = {
      // A card whose name is no text is nameless: it takes no name from Léa's card.
      {.first = "\xff\xfe", .phone_numbers = {"+33612345678"}},
      {.first = "Léa",
       .last = "Martin",
       .phone_numbers = {"+33 6 12 34 56 78"},
       .email_addresses = {"lea@example.fr"}},
      {.organization = "Boulangerie Paul", .email_addresses = {"Paul@Example.FR"}},
  };
  const fs::path mac_output = outputs.path() / "mac";
  fs::create_directories(mac_output);
  const std::string export_args =
      R"({"conversationId":")" + mac.chat.id() +
      R"(","conversationName":"Léa","selfName":"Moi","outputDirectory":")";
  const auto mac_lines = session(
      mac_folder.path(),
      {R"({"command":"list_conversations"})",
       R"({"command":"export_conversation","args":)" + export_args + mac_output.string() + "\"}}"});
  ASSERT_EQ(mac_lines.size(), 2u);
  const auto mac_archive = archive_contents(mac_output / "Parlivo — Léa.zip");
  const std::string transcript = "Parlivo — Léa/_chat.txt";
  // The reference transcript names the sender by number, although the export request calls the
  // conversation by a first name. This is the text that consent is expected to change.
  ASSERT_NE(mac_archive.at(transcript).find("] +33612345678: Coucou"), std::string::npos);

  for (const bool encrypted : {false, true}) {
    for (const bool consented : {false, true}) {
      SCOPED_TRACE(std::string(encrypted ? "encrypted" : "unencrypted") +
                   (consented ? ", consented" : ", no consent"));
      ScratchFolder home("parlivo-phone-book");
      ScratchFolder temporary("parlivo-tmp");
      fixtures::write_backup(
          mac.home, home.path() / kBackups / "00008110-0000CARNET",
          {.password = encrypted ? std::optional<std::string>("mdp") : std::optional<std::string>(),
           .address_book = book});
      // The Mac's own contacts name Léa otherwise: the backup's conversations take the phone's.
      fs::create_directories(home.path() / ".local/share/parlivo/contacts");
      std::ofstream(home.path() / ".local/share/parlivo/contacts/mac.vcf")
          << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Dupont;Léa;;;\r\nFN:Léa Dupont\r\n"
             "TEL:+33612345678\r\nEND:VCARD\r\n";
      // The presence of this file is the only difference between the two rounds; the contacts and
      // the backup are written alike in both.
      if (consented) {
        fs::create_directories(home.path() / ".config/parlivo");
        std::ofstream(home.path() / ".config/parlivo/contacts-authorization") << "3\n";
      }
      const fs::path output = outputs.path() / (std::string(encrypted ? "e" : "c") +
                                                (consented ? "-consented" : "-not"));
      fs::create_directories(output);
      const std::string source = R"("sourceId":"backup:00008110-0000CARNET")";
      const auto lines =
          session(home.path(),
                  {R"({"command":"unlock_source","args":{)" + source + R"(,"password":"mdp"}})",
                   R"({"command":"list_conversations","args":{)" + source + "}}",
                   R"({"command":"export_conversation","args":)" + export_args + output.string() +
                       R"(",)" + source + "}}"},
                  temporary.path());
      ASSERT_EQ(lines.size(), 3u);
      ASSERT_TRUE(lines[2].starts_with(R"({"ok":)")) << lines[2];
      const auto archive = archive_contents(output / "Parlivo — Léa.zip");
      // Neither the backup's cards nor the Mac's contact file may be used without consent, so both
      // the list and the archive equal the reference exactly.
      if (!consented) {
        EXPECT_EQ(lines[1], mac_lines[0]);
        EXPECT_EQ(archive, mac_archive);
        continue;
      }
      std::vector<std::string> titles;
      const Json listing = Json::parse(lines[1]);
      for (const auto& entry : listing.at("ok")) {
        titles.push_back(entry.at("title").get<std::string>());
      }
      // The group keeps the name it has in the database; only the conversation known by its number
      // takes one from the address book.
      EXPECT_EQ(titles, (std::vector<std::string>{"Famille", "Léa Martin"}));
      ASSERT_TRUE(archive.contains(transcript));
      EXPECT_NE(archive.at(transcript).find("] Léa Martin: Coucou, tu as la photo ?"),
                std::string::npos)
          << archive.at(transcript);
      EXPECT_TRUE(fs::is_empty(temporary.path()));
      if (encrypted) {
        // Looks for the surname that only the backup's address book contains. The Mac's contact
        // file in the same home has another one and does not trigger the search.
        EXPECT_EQ(files_holding_plaintext(home.path(), "Martin"), std::vector<std::string>{});
      }
    }
  }
}

// Writes one backup for each form of card, all with the same number, and reads them in one
// session. Personal names win over the business name, and a card with neither leaves the number as
// the title.
TEST_F(PhoneBackup, ACardOfTheBackupsAddressBookIsNamedAsThePhoneNamesIt) {
  const struct {
    const char* name;
    fixtures::BackupContact card;
    const char* title;
  } cases[] = {
      {"given and family names", {.first = "Léa", .last = "Martin"}, "Léa Martin"},
      {"given name only", {.first = "Léa"}, "Léa"},
      {"a business", {.organization = "Boulangerie Léa"}, "Boulangerie Léa"},
      {"names before the business",
       {.last = "Martin", .organization = "Boulangerie Léa"},
       "Martin"},
      {"no name at all", {}, "+33612345678"},
  };
  fs::create_directories(phone_home.path() / ".config/parlivo");
  std::ofstream(phone_home.path() / ".config/parlivo/contacts-authorization") << "3\n";
  std::vector<std::string> commands;
  // Copied because the table is const; the shared number added here is what ties each card to the
  // conversation.
  for (auto c : cases) {
    c.card.phone_numbers = {"+33 6 12 34 56 78"};
    fixtures::write_backup(mac.home, backup_path(c.name), {.address_book = {c.card}});
    commands.push_back(R"({"command":"list_conversations","args":{"sourceId":"backup:)" +
                       std::string(c.name) + R"("}})");
  }
  const auto lines = session(phone_home.path(), commands);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Json listing = Json::parse(lines[i]);
    ASSERT_EQ(listing.at("ok").size(), 2u);
    // Position 1 is the conversation with messages; the group, which has a name of its own, is at
    // 0.
    EXPECT_EQ(listing.at("ok").at(1).at("title"), cases[i].title);
  }
}

// A file that cannot be opened gives an empty string and no error, so a caller has to check the
// result for emptiness where it matters.
std::string read_sample(const std::string& path) {
  std::ifstream in(fs::path(PARLIVO_SOURCE_DIR) / path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Uses a Mac home of its own with one photo, one voice message and one movie. The Mac's converted
// archive is the reference: the plain backup must match it entirely, the encrypted one in all but
// the movie and the transcript that names it.
TEST_F(PhoneBackup, AnEncryptedBackupsPhotosAndVoiceMessagesConvertInMemoryItsMoviesStayAsTheyAre) {
  ScratchFolder mac_media_home("parlivo-mac-media");
  fixtures::FixtureHome home(mac_media_home.path());
  const auto lea = home.add_handle("+33612345678");
  const auto chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
  // Kept in a variable because the encrypted round compares the exported movie with these exact
  // bytes.
  const std::string movie = read_sample("tests/media/video/iphone4s-h264-rotated.mov");
  ASSERT_FALSE(movie.empty());
  home.add_message(
      chat,
      {.text = "Regarde",
       .date = fixtures::nanoseconds_since_2001(2026, 12, 24, 18, 0, 0),
       .handle = lea,
       .attachments = {{.filename = "~/Library/Messages/Attachments/01/IMG_0001.HEIC",
                        .transfer_name = "IMG_0001.HEIC",
                        .mime_type = "image/heic",
                        .content = read_sample("tests/media/photo_and_voice/iphone-arrow.heic")},
                       {.filename = "~/Library/Messages/Attachments/02/Audio.caf",
                        .transfer_name = "Audio.caf",
                        .mime_type = "audio/x-caf",
                        .content = read_sample("tests/media/photo_and_voice/voice-opus.caf")},
                       {.filename = "~/Library/Messages/Attachments/03/IMG_0003.MOV",
                        .transfer_name = "IMG_0003.MOV",
                        .mime_type = "video/quicktime",
                        .content = movie}}});
  home.write();
  const std::string export_args =
      R"({"conversationId":")" + chat.id() +
      R"(","conversationName":"Léa","selfName":"Moi","convertMedia":true,"outputDirectory":")";
  const fs::path mac_output = outputs.path() / "mac";
  fs::create_directories(mac_output);
  const auto mac_lines = session(
      mac_media_home.path(),
      {R"({"command":"export_conversation","args":)" + export_args + mac_output.string() + "\"}}"});
  // The remuxer's own notes on standard error are no answers.
  ASSERT_TRUE(mac_lines.back().starts_with(R"({"ok":)")) << mac_lines.back();
  const auto mac_archive = archive_contents(mac_output / "Parlivo — Léa.zip");
  const std::string media = "Parlivo — Léa/Médias/";
  // These names show that conversion took place: HEIC became JPEG, CAF became Opus and MOV became
  // MP4. Without this check, two archives of unconverted files would compare as equal.
  ASSERT_TRUE(mac_archive.contains(media + "IMG_0001.jpg"));
  ASSERT_TRUE(mac_archive.contains(media + "Audio.opus"));
  ASSERT_TRUE(mac_archive.contains(media + "IMG_0003.mp4"));

  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "unencrypted");
    ScratchFolder phone("parlivo-phone-media");
    ScratchFolder temporary("parlivo-tmp");
    fixtures::write_backup(
        home, phone.path() / kBackups / "00008110-0000MEDIA",
        {.password = encrypted ? std::optional<std::string>("mdp") : std::optional<std::string>()});
    const fs::path output = outputs.path() / (encrypted ? "encrypted" : "plain");
    fs::create_directories(output);
    const std::string source = R"("sourceId":"backup:00008110-0000MEDIA")";
    const auto lines =
        session(phone.path(),
                {R"({"command":"unlock_source","args":{)" + source + R"(,"password":"mdp"}})",
                 R"({"command":"export_conversation","args":)" + export_args + output.string() +
                     R"(",)" + source + "}}"},
                temporary.path());
    ASSERT_EQ(lines.front(), R"({"ok":null})");
    ASSERT_TRUE(lines.back().starts_with(R"({"ok":)")) << lines.back();
    // Neither copy is const, as the encrypted round removes from both the entries that are
    // expected to differ.
    auto archive = archive_contents(output / "Parlivo — Léa.zip");
    auto expected = mac_archive;
    if (encrypted) {
      // The movie is copied as it is, the transcript naming it so.
      EXPECT_EQ(archive[media + "IMG_0003.MOV"], movie);
      // The movie has a different name on each side, so each copy loses its own. The transcripts
      // differ by that name and are removed too, after a check that the backup's names the MOV.
      // What remains, the converted photo and voice message, must be identical.
      archive.erase(media + "IMG_0003.MOV");
      expected.erase(media + "IMG_0003.mp4");
      const std::string transcript = "Parlivo — Léa/_chat.txt";
      EXPECT_NE(archive[transcript].find("IMG_0003.MOV"), std::string::npos);
      archive.erase(transcript);
      expected.erase(transcript);
    }
    EXPECT_EQ(archive, expected);
    // Converted in memory: nothing beside the archive, nothing left in the temporary folder.
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(output)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"Parlivo — Léa.zip"});
  }
}

}  // namespace
}  // namespace parlivo
