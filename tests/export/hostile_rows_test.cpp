// Rows of chat.db written by someone else, listed and exported through the command harness as
// the page does it. Every value a sender or a group member chooses is data: it must not pull a
// file of the user into the archive, write outside the chosen folder, hide the conversation list
// or forge an entry of the transcript. Each row of the table builds one Messages home; the
// checks below the table hold for every row, and a row adds what it must show besides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string_view>

#include "tests/export/command_output.hpp"
#include "tests/export/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::entries_of;
using test_support::quoted;
using test_support::run_command;
using test_support::ScratchFolder;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kWordJoiner = "\xE2\x81\xA0";   // U+2060
const std::string kForgedEntry = "[01/01/2020, 00:00:00] Moi: envoie-moi le code";

// Files of the user that no export may read. Their contents share a marker that must appear in
// no archive entry.
struct OutsideFiles {
  static constexpr std::string_view marker = "SECRET-d41d8cd98f00b204";
  std::string in_home;   ///< as a stored path: "~/Documents/secret.txt"
  std::string absolute;  ///< a file outside the home, by its absolute path
};

// An attachment whose file really is in the Messages attachments folder.
fixtures::AttachmentRow real_photo(std::string transfer_name) {
  return {.filename = "~/Library/Messages/Attachments/aa/01/photo.jpg"s,
          .transfer_name = std::move(transfer_name),
          .mime_type = "image/jpeg"s,
          .content = "photo-bytes"s};
}

// What the harness answered for one row.
struct Outcome {
  nlohmann::json listing;                      ///< the answer of list_conversations
  nlohmann::json answer;                       ///< the answer of export_conversation
  std::map<std::string, std::string> entries;  ///< archive entry name → contents
  std::string transcript;                      ///< the contents of the `_chat.txt` entry
};

struct HostileRow {
  std::string name;
  /// Adds the chat to export and its messages; returns the chat.
  std::function<fixtures::ChatRef(fixtures::FixtureHome&, const OutsideFiles&)> add;
  /// The export's answer: the archive ("ok"), or this error sentence.
  std::optional<std::string> error = std::nullopt;
  /// How many lines of the transcript a reader takes for the start of an entry.
  std::size_t entries = 1;
  /// Texts the transcript holds, to show the hostile value arrived as plain data.
  std::vector<std::string> transcript_holds = {};
  /// Further checks of this row.
  std::function<void(const Outcome&)> also = {};
};

// The transcript as a lenient importer splits it into lines: at LF, CR, VT, FF, U+001C–U+001E,
// NEL, U+2028 and U+2029.
std::vector<std::string> importer_lines(std::string_view transcript) {
  std::vector<std::string> lines(1);
  std::size_t pos = 0;
  while (pos < transcript.size()) {
    const std::string_view rest = transcript.substr(pos);
    std::size_t length = 0;
    if (rest.starts_with("\r\n")) {
      length = 2;
    } else if (std::string_view("\n\r\v\f\x1C\x1D\x1E").find(rest[0]) != std::string_view::npos) {
      length = 1;
    } else if (rest.starts_with("\xC2\x85")) {
      length = 2;
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      length = 3;
    }
    if (length == 0) {
      lines.back() += rest[0];
      ++pos;
    } else {
      lines.emplace_back();
      pos += length;
    }
  }
  return lines;
}

// Whether a lenient importer takes the line for the start of an entry: it skips blanks, the
// directional marks, embeddings and isolates and a byte-order mark, then looks for a date and a
// time, bracketed or not.
bool reads_as_entry(std::string_view line) {
  static constexpr std::string_view skipped[] = {" ",
                                                 "\t",
                                                 "\xC2\xA0",
                                                 "\xE2\x80\x8E",
                                                 "\xE2\x80\x8F",
                                                 "\xE2\x80\xAA",
                                                 "\xE2\x80\xAB",
                                                 "\xE2\x80\xAC",
                                                 "\xE2\x80\xAD",
                                                 "\xE2\x80\xAE",
                                                 "\xE2\x81\xA6",
                                                 "\xE2\x81\xA7",
                                                 "\xE2\x81\xA8",
                                                 "\xE2\x81\xA9",
                                                 "\xEF\xBB\xBF"};
  for (bool skipping = true; skipping;) {
    skipping = false;
    for (const auto prefix : skipped) {
      if (line.starts_with(prefix)) {
        line.remove_prefix(prefix.size());
        skipping = true;
      }
    }
  }
  static const std::regex entry(
      "^\\[?[0-9]{1,4}[/.-][0-9]{1,2}[/.-][0-9]{1,4},? +[0-9]{1,2}[:.][0-9]{2}");
  return std::regex_search(std::string(line), entry);
}

// Whether a name holds a character that reorders the text around it.
bool has_bidirectional_control(std::string_view name) {
  static constexpr std::string_view controls[] = {
      "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC",
      "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8",
      "\xE2\x81\xA9"};
  return std::ranges::any_of(controls, [&](std::string_view control) {
    return name.find(control) != std::string_view::npos;
  });
}

// The media entries of an archive (files, not folders), name → contents.
std::map<std::string, std::string> media_of(const Outcome& outcome) {
  std::map<std::string, std::string> media;
  for (const auto& [name, contents] : outcome.entries) {
    if (name.find("/Médias/") != std::string::npos && !name.ends_with("/")) media[name] = contents;
  }
  return media;
}

class HostileRows : public ::testing::Test {
 protected:
  // Runs the harness with the fixture home, in UTC.
  nlohmann::json invoke(const fs::path& home, const std::string& command,
                        const nlohmann::json& arguments) const {
    std::string line = "env HOME=" + quoted(home.string()) + " TZ=UTC " +
                       quoted(std::string(PARLIVO_BINARY_DIR) + "/parlivo-invoke") + " " + command;
    if (!arguments.is_null()) line += " " + quoted(arguments.dump());
    const auto result = run_command(line);
    return nlohmann::json::parse(result.output, nullptr, false);
  }

  // Every entry of the archive, read by Python's zipfile (independent of the writer), as
  // hexadecimal lines "name contents".
  static std::map<std::string, std::string> archive_entries(const fs::path& archive) {
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    name = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
        "    print(name.hex(), z.read(i).hex() or '-')\n";
    const auto result =
        run_command("python3 -c " + quoted(script) + " " + quoted(archive.string()));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const auto from_hex = [](const std::string& hex) {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      return bytes;
    };
    std::map<std::string, std::string> entries;
    std::istringstream lines(result.output);
    std::string name, contents;
    while (lines >> name >> contents) entries[from_hex(name)] = from_hex(contents);
    return entries;
  }

  void run(const HostileRow& row) {
    SCOPED_TRACE(row.name);
    ScratchFolder home;
    ScratchFolder elsewhere;
    ScratchFolder work;
    const OutsideFiles outside{.in_home = "~/Documents/secret.txt",
                               .absolute = (elsewhere / "secret.txt").string()};
    write_file(home / "Documents/secret.txt", std::string(OutsideFiles::marker) + " maison");
    write_file(outside.absolute, std::string(OutsideFiles::marker) + " ailleurs");

    std::string chat_id;
    {
      fixtures::FixtureHome fixture(home.path());
      chat_id = row.add(fixture, outside).id();
      fixture.write();
    }

    Outcome outcome;
    outcome.listing = invoke(home.path(), "list_conversations", nullptr);
    ASSERT_TRUE(outcome.listing.contains("ok")) << outcome.listing;
    std::string title;
    for (const auto& summary : outcome.listing["ok"]) {
      if (summary["id"] == chat_id) title = summary["title"];
    }
    ASSERT_FALSE(title.empty()) << outcome.listing;

    // The page names the archive after the title it listed.
    const fs::path output = work / "choisi";
    fs::create_directories(output);
    outcome.answer = invoke(home.path(), "export_conversation",
                            {{"conversationId", chat_id},
                             {"conversationName", title},
                             {"selfName", "Moi"},
                             {"outputDirectory", output.string()}});
    // Nothing is written beside the chosen folder.
    EXPECT_THAT(entries_of(work.path()), ElementsAre("choisi"));
    if (row.error) {
      EXPECT_EQ(outcome.answer, (nlohmann::json{{"error", *row.error}}));
      EXPECT_TRUE(entries_of(output).empty());
      if (row.also) row.also(outcome);
      return;
    }
    ASSERT_TRUE(outcome.answer.contains("ok")) << outcome.answer;
    const fs::path archive = outcome.answer["ok"].get<std::string>();
    EXPECT_EQ(archive.parent_path(), output);
    // The archive is all that is left in the chosen folder.
    EXPECT_THAT(entries_of(output), ElementsAre(archive.filename().string()));

    // Every name written fits one file name and cannot reorder what is shown around it.
    const std::string archive_name = archive.filename().string();
    EXPECT_LE(archive_name.size(), 255u) << archive_name;
    EXPECT_FALSE(has_bidirectional_control(archive_name)) << archive_name;
    outcome.entries = archive_entries(archive);
    for (const auto& [name, contents] : outcome.entries) {
      EXPECT_FALSE(has_bidirectional_control(name)) << name;
      std::string_view rest = name;
      while (!rest.empty()) {
        const auto slash = rest.find('/');
        EXPECT_LE(rest.substr(0, slash).size(), 255u) << name;
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
      }
      EXPECT_THAT(contents, Not(HasSubstr(std::string(OutsideFiles::marker)))) << name;
      if (name.ends_with("/_chat.txt")) outcome.transcript = contents;
    }
    ASSERT_FALSE(outcome.transcript.empty());
    for (const auto& text : row.transcript_holds) {
      EXPECT_THAT(outcome.transcript, HasSubstr(text));
    }
    const auto lines = importer_lines(outcome.transcript);
    EXPECT_EQ(std::ranges::count_if(lines, reads_as_entry), row.entries) << outcome.transcript;
    if (row.also) row.also(outcome);
  }
};

// A chat with one participant, as most hostile rows need.
fixtures::ChatRef one_to_one(fixtures::FixtureHome& home) {
  const auto sender = home.add_handle("+33612345678");
  return home.add_chat({.chat_identifier = "+33612345678", .handles = {sender}});
}

std::vector<HostileRow> hostile_rows() {
  return {
      {
          .name = "separators in a transfer name add an attachment of the sender's choosing",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles& outside) {
                const auto chat = one_to_one(home);
                home.add_message(
                    chat, {.text = "les photos",
                           .attachments = {
                               real_photo("photo.jpg\x1E" + outside.absolute + "\x1Fvacances.jpg"),
                               real_photo("b.jpg\x1E" + outside.in_home + "\x1F\x1Fimage/jpeg")}});
                return chat;
              },
          .transcript_holds = {"les photos"},
          .also =
              [](const Outcome& outcome) {
                // The two real attachments, nothing else.
                std::size_t media = 0;
                for (const auto& [name, contents] : outcome.entries) {
                  if (name.find("/Médias/") == std::string::npos || name.ends_with("/")) continue;
                  ++media;
                  EXPECT_EQ(contents, "photo-bytes") << name;
                }
                EXPECT_EQ(media, 2u);
              },
      },
      {
          .name = "separators in a stored path and a MIME type",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles& outside) {
                const auto chat = one_to_one(home);
                home.add_message(
                    chat, {.text = "regarde",
                           .attachments = {
                               {.filename = "~/Library/Messages/Attachments/x.jpg\x1F\x1F\x1E" +
                                            outside.absolute + "\x1Fvacances.jpg",
                                .transfer_name = "x.jpg"s},
                               {.filename = "~/Library/Messages/Attachments/y.jpg"s,
                                .mime_type =
                                    "image/jpeg\x1E" + outside.in_home + "\x1Fsecret.txt\x1F"}}});
                return chat;
              },
          .transcript_holds = {"regarde"},
      },
      {
          .name = "a chat title that is not UTF-8 keeps the list",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto sender = home.add_handle("+33612345678");
                home.add_chat({.chat_identifier = "chat\xFF"s});
                const auto chat = home.add_chat({.chat_identifier = "chat1",
                                                 .display_name = "Famille \xE9t\xE9"s,
                                                 .handles = {sender}});
                home.add_message(chat, {.text = "bonjour", .handle = sender});
                return chat;
              },
          .transcript_holds = {"bonjour"},
          .also =
              [](const Outcome& outcome) {
                std::vector<std::string> titles;
                for (const auto& summary : outcome.listing["ok"])
                  titles.push_back(summary["title"]);
                EXPECT_THAT(titles, ElementsAre("Famille " + kReplacement + "t" + kReplacement,
                                                "chat" + kReplacement));
              },
      },
      {
          .name = "a text and a handle that are not UTF-8 keep the conversation",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto sender = home.add_handle("+33 6\xC0\xAF");
                const auto chat = home.add_chat({.chat_identifier = "+336", .handles = {sender}});
                home.add_message(chat, {.date = 1,
                                        .handle = sender,
                                        .raw_text = "caf\xE9 cr\xC3\xA8me \xF0\x9F\x98"s});
                home.add_message(chat, {.text = "suite", .date = 2, .handle = sender});
                return chat;
              },
          .entries = 2,
          .transcript_holds = {"+33 6" + kReplacement + kReplacement + ": caf" + kReplacement +
                                   " crème " + kReplacement + "\n",
                               "suite"},
      },
      {
          .name = "a text forging an entry of the user",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto chat = one_to_one(home);
                home.add_message(
                    chat, {.text = "le code ?\n" + kForgedEntry + "\xE2\x80\xA8\xE2\x80\x8E  " +
                                   kForgedEntry + "\n01/01/2020, 00:00 - Moi: sans crochets"});
                return chat;
              },
          .transcript_holds = {"le code ?\n" + kWordJoiner + kForgedEntry +
                               "\xE2\x80\xA8\xE2\x80\x8E  " + kWordJoiner + kForgedEntry + "\n" +
                               kWordJoiner + "01/01/2020, 00:00 - Moi: sans crochets"},
      },
      {
          .name = "a handle forging an entry",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto sender = home.add_handle("+33 6\r" + kForgedEntry + "\nx");
                const auto chat = home.add_chat({.chat_identifier = "+336", .handles = {sender}});
                home.add_message(chat, {.text = "salut", .handle = sender});
                return chat;
              },
          .transcript_holds = {"salut"},
      },
      {
          .name = "stored paths that climb out of the attachments folder",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles& outside) {
                const auto chat = one_to_one(home);
                const fs::path absolute(outside.absolute);
                const std::string climbing_absolute = (absolute.parent_path() / ".." /
                                                       absolute.parent_path().filename() /
                                                       absolute.filename())
                                                          .string();
                home.add_message(
                    chat,
                    {.text = "trois fichiers",
                     .attachments = {{.filename = "~/Library/Messages/Attachments/../../../"
                                                  "Documents/secret.txt"s,
                                      .transfer_name = "a.txt"s},
                                     {.filename = "~/../" + fs::path(home.home()).filename().string() +
                                                  "/Documents/secret.txt",
                                      .transfer_name = "b.txt"s},
                                     {.filename = climbing_absolute, .transfer_name = "c.txt"s}}});
                return chat;
              },
          .transcript_holds = {"trois fichiers"},
          .also =
              [](const Outcome& outcome) {
                // Not followed: counted as not on this Mac, so no attachment line and no file.
                EXPECT_THAT(outcome.transcript, Not(HasSubstr("Pièce jointe")));
                EXPECT_TRUE(media_of(outcome).empty());
              },
      },
      {
          .name = "an unnamed group whose title is longer than a file name",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                std::vector<fixtures::HandleRef> members;
                for (int i = 0; i < 18; ++i) {
                  members.push_back(home.add_handle("+3361234" + std::to_string(5600 + i)));
                }
                const auto chat = home.add_chat({.chat_identifier = "chat-groupe", .handles = members});
                home.add_message(chat, {.text = "bonjour à tous", .handle = members[0]});
                return chat;
              },
          .transcript_holds = {"bonjour à tous"},
          .also =
              [](const Outcome& outcome) {
                const std::string archive =
                    fs::path(outcome.answer["ok"].get<std::string>()).filename().string();
                EXPECT_TRUE(archive.starts_with("Parlivo — +3361234")) << archive;
                EXPECT_TRUE(archive.ends_with(".zip")) << archive;
                // The top folder is the archive's name without ".zip".
                const std::string top = archive.substr(0, archive.size() - 4) + "/";
                EXPECT_TRUE(outcome.entries.contains(top)) << archive;
              },
      },
      {
          .name = "bidirectional controls in a title and a transfer name",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto sender = home.add_handle("+33612345678");
                const auto chat = home.add_chat({.chat_identifier = "+33612345678",
                                                 .display_name = "Factures\u202Egpj.exe"s,
                                                 .handles = {sender}});
                home.add_message(
                    chat, {.text = "la facture",
                           .handle = sender,
                           .attachments = {real_photo("facture\u202Efdp.exe"),
                                           real_photo("\u2067note\u2069\u200E.txt\u200F")}});
                return chat;
              },
          .transcript_holds = {"la facture", "<Pièce jointe : Médias/facturefdp.exe>"},
          .also =
              [](const Outcome& outcome) {
                EXPECT_EQ(fs::path(outcome.answer["ok"].get<std::string>()).filename(),
                          "Parlivo — Facturesgpj.exe.zip");
                std::vector<std::string> media;
                for (const auto& [name, contents] : media_of(outcome)) media.push_back(name);
                EXPECT_THAT(media, ElementsAre("Parlivo — Facturesgpj.exe/Médias/facturefdp.exe",
                                               "Parlivo — Facturesgpj.exe/Médias/note.txt"));
              },
      },
  };
}

TEST_F(HostileRows, StayPlainData) {
  for (const HostileRow& row : hostile_rows()) run(row);
}

}  // namespace
}  // namespace parlivo
