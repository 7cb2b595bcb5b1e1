// Rows of chat.db written by someone else, listed and exported through the command harness as
// the page does it. Every value a sender or a group member chooses is data: it must not pull a
// file of the user into the archive, write outside the chosen folder, hide the conversation list
// or forge an entry of the transcript. Each row of the table builds one Messages home; the
// checks below the table hold for every row, and a row adds what it must show besides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include "tests/support/command_output.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::entries_of;
using test_support::quoted;
using test_support::run_command;
using test_support::ScratchFolder;
using test_support::write_file;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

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

// An attachment whose file really is in the Messages attachments folder; each `file` number is
// a file of its own.
fixtures::AttachmentRow real_photo(std::string transfer_name, int file = 1) {
  return {.filename = "~/Library/Messages/Attachments/aa/" + std::to_string(file) + "/photo.jpg",
          .transfer_name = std::move(transfer_name),
          .mime_type = "image/jpeg"s,
          .content = "photo-bytes"s};
}

const fs::path kAttachments = "Library/Messages/Attachments";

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
  /// Files of the user already in the chosen folder (name → contents), which stay as they are.
  std::map<std::string, std::string> output_holds = {};
  /// The user's address book (vCards), with access to it granted; without, never asked.
  std::optional<std::string> address_book = std::nullopt;
  /// The conversation id the page sends, from the one listed; the listed one when not given.
  std::function<std::string(const std::string& listed)> conversation_id = {};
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

// The blanks, directional marks, embeddings and isolates and the byte-order mark a lenient
// importer skips at the start of a line.
std::string_view skip_line_start(std::string_view line) {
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
  return line;
}

// Whether a lenient importer takes the line for the start of an entry: past what it skips, it
// looks for a date and a time, bracketed or not.
bool reads_as_entry(std::string_view line) {
  static const std::regex entry(
      "^\\[?[0-9]{1,4}[/.-][0-9]{1,2}[/.-][0-9]{1,4},? +[0-9]{1,2}[:.][0-9]{2}");
  return std::regex_search(std::string(skip_line_start(line)), entry);
}

// An entry's start as an importer reads it: the sender runs from the date's end ("] ", or " - "
// without brackets) to the first colon that a blank (any White_Space character) follows, and
// the body begins after that blank.
struct ReadSender {
  std::string sender;
  std::string body;
};

std::optional<ReadSender> read_sender(std::string_view line) {
  static constexpr std::string_view blanks[] = {" ",
                                                "\t",
                                                "\n",
                                                "\v",
                                                "\f",
                                                "\r",
                                                "\xC2\x85",
                                                "\xC2\xA0",
                                                "\xE1\x9A\x80",
                                                "\xE2\x80\x80",
                                                "\xE2\x80\x81",
                                                "\xE2\x80\x82",
                                                "\xE2\x80\x83",
                                                "\xE2\x80\x84",
                                                "\xE2\x80\x85",
                                                "\xE2\x80\x86",
                                                "\xE2\x80\x87",
                                                "\xE2\x80\x88",
                                                "\xE2\x80\x89",
                                                "\xE2\x80\x8A",
                                                "\xE2\x80\xA8",
                                                "\xE2\x80\xA9",
                                                "\xE2\x80\xAF",
                                                "\xE2\x81\x9F",
                                                "\xE3\x80\x80"};
  if (!reads_as_entry(line)) return std::nullopt;
  line = skip_line_start(line);
  const std::size_t date_end = line.starts_with('[') ? line.find("] ") : line.find(" - ");
  if (date_end == std::string_view::npos) return std::nullopt;
  line.remove_prefix(date_end + (line.starts_with('[') ? 2 : 3));
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    for (const auto blank : blanks) {
      if (line.substr(colon + 1).starts_with(blank)) {
        return ReadSender{std::string(line.substr(0, colon)),
                          std::string(line.substr(colon + 1 + blank.size()))};
      }
    }
  }
  return std::nullopt;
}

// Whether a line of a body is read as an attachment reference: past blanks and the directional
// marks, an opening "<" or "‹", then a colon and a closing ">" or "›".
bool reads_as_reference(std::string_view body_line) {
  static const std::regex reference("^(<|‹).*:.*(>|›)");
  return std::regex_search(std::string(skip_line_start(body_line)), reference);
}

// Whether a name holds a character that reorders the text around it.
bool has_bidirectional_control(std::string_view name) {
  static constexpr std::string_view controls[] = {"\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA",
                                                  "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD",
                                                  "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7",
                                                  "\xE2\x81\xA8", "\xE2\x81\xA9"};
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

// What Python's zipfile and unicodedata (written independently of this program) find wrong
// with an archive, one line each, or "ok": two entries a Mac volume takes for one file (full
// case folding, canonical decomposition), modes other than 0644 for files and 0755 for folders,
// and names (the archive's own, given second) that FAT, exFAT or NTFS refuse or that end a
// transcript reference or line.
std::string archive_problems(const fs::path& archive) {
  const std::string script = R"(import sys, zipfile, unicodedata
def key(name):
    return unicodedata.normalize('NFD', unicodedata.normalize('NFD', name).casefold())
reserved = {'CON', 'PRN', 'AUX', 'NUL'} | {p + d for p in ('COM', 'LPT') for d in '123456789'}
def unportable(part):
    return (any(c in '"*<>?|\\:\u2028\u2029\u061c' or ord(c) < 32 for c in part)
            or part.endswith(('.', ' ')) or part.split('.')[0].upper() in reserved)
problems = [] if not unportable(sys.argv[2]) else ['archive name: ' + sys.argv[2]]
seen = set()
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    if key(i.filename) in seen:
        problems.append('one file on a Mac: ' + i.filename)
    seen.add(key(i.filename))
    mode = i.external_attr >> 16
    if mode != (0o40755 if i.is_dir() else 0o100644):
        problems.append(f'mode {mode:o}: ' + i.filename)
    problems += ['unportable: ' + i.filename for part in i.filename.rstrip('/').split('/')
                 if unportable(part)]
print('\n'.join(problems) or 'ok')
)";
  const auto result = run_command("python3 -c " + quoted(script) + " " + quoted(archive.string()) +
                                  " " + quoted(archive.filename().string()));
  return result.output;
}

// The names the transcript's attachment references give, as an importer reads them line by
// line: every line of a body that it reads as a reference must be one of the transcript's own,
// which runs from its opening to the ">" that ends its line.
std::vector<std::string> referenced_names(const std::string& transcript) {
  static constexpr std::string_view opening = "<Pièce jointe : ";
  std::vector<std::string> names;
  for (const auto& line : importer_lines(transcript)) {
    const auto read = read_sender(line);
    const std::string body = read ? read->body : line;
    if (!reads_as_reference(body)) continue;
    EXPECT_TRUE(body.starts_with(opening) && body.ends_with(">")) << line;
    if (!body.starts_with(opening)) continue;
    names.push_back(body.substr(opening.size(), body.size() - opening.size() - 1));
  }
  return names;
}

// The senders of the transcript's entries, as an importer reads them.
std::vector<std::string> read_senders(const std::string& transcript) {
  std::vector<std::string> senders;
  for (const auto& line : importer_lines(transcript)) {
    if (const auto read = read_sender(line)) senders.push_back(read->sender);
  }
  return senders;
}

class HostileRows : public ::testing::Test {
 protected:
  // Runs the harness with the fixture home, in UTC.
  nlohmann::json invoke(const fs::path& home, const std::string& command,
                        const nlohmann::json& arguments) const {
    // An export must answer within seconds, whatever it finds: a stuck one fails the row.
    std::string line = "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME=" + quoted(home.string()) +
                       " TZ=UTC timeout 60 " +
                       quoted(std::string(PARLIVO_BINARY_DIR) + "/parlivo-invoke") + " " + command;
    // Arguments longer than one command-line argument may be (128 KiB) go through the standard
    // input, as the window's bridge takes any length.
    const ScratchFolder long_arguments;
    if (!arguments.is_null()) {
      const std::string text = arguments.dump();
      if (text.size() < 64 * 1024) {
        line += " " + quoted(text);
      } else {
        write_file(long_arguments / "arguments.json", text);
        line += " - < " + quoted((long_arguments / "arguments.json").string());
      }
    }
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
    if (row.address_book) {
      write_file(home / ".local/share/parlivo/contacts/contacts.vcf", *row.address_book);
      write_file(home / ".config/parlivo/contacts-authorization", "3\n");
    }

    Outcome outcome;
    outcome.listing = invoke(home.path(), "list_conversations", nullptr);
    ASSERT_TRUE(outcome.listing.contains("ok")) << outcome.listing;
    // The entry the chat is listed in, alone or with other chats of one person.
    std::optional<std::string> listed_id;
    std::string title;
    for (const auto& summary : outcome.listing["ok"]) {
      std::stringstream ids(summary["id"].get<std::string>());
      for (std::string id; std::getline(ids, id, ',');) {
        if (id != chat_id) continue;
        listed_id = summary["id"];
        title = summary["title"];
      }
    }
    ASSERT_TRUE(listed_id) << outcome.listing;
    const std::string conversation_id =
        row.conversation_id ? row.conversation_id(*listed_id) : *listed_id;

    // The page names the archive after the title it listed.
    const fs::path output = work / "choisi";
    fs::create_directories(output);
    for (const auto& [name, contents] : row.output_holds) write_file(output / name, contents);
    std::set<std::string> kept_in_output;
    for (const auto& [name, contents] : row.output_holds) kept_in_output.insert(name);
    outcome.answer = invoke(home.path(), "export_conversation",
                            {{"conversationId", conversation_id},
                             {"conversationName", title},
                             {"selfName", "Moi"},
                             {"outputDirectory", output.string()}});
    // Nothing is written beside the chosen folder.
    EXPECT_THAT(entries_of(work.path()), ElementsAre("choisi"));
    if (row.error) {
      EXPECT_EQ(outcome.answer, (nlohmann::json{{"error", *row.error}}));
      EXPECT_EQ(entries_of(output), kept_in_output);
      if (row.also) row.also(outcome);
      return;
    }
    ASSERT_TRUE(outcome.answer.contains("ok")) << outcome.answer;
    const fs::path archive = outcome.answer["ok"].get<std::string>();
    EXPECT_EQ(archive.parent_path(), output);
    // The archive is all that is added to the chosen folder; what was there stays as it was.
    std::set<std::string> expected_in_output = kept_in_output;
    expected_in_output.insert(archive.filename().string());
    EXPECT_EQ(entries_of(output), expected_in_output);
    for (const auto& [name, contents] : row.output_holds) {
      EXPECT_EQ(test_support::read_file(output / name), contents) << name;
    }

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
    EXPECT_EQ(archive_problems(archive), "ok\n");
    // Every reference names exactly one file of the archive.
    const std::string top_folder = archive.stem().string() + "/";
    for (const auto& name : referenced_names(outcome.transcript)) {
      EXPECT_TRUE(outcome.entries.contains(top_folder + name)) << name;
    }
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
                    chat,
                    {.text = "les photos",
                     .attachments = {
                         real_photo("photo.jpg\x1E" + outside.absolute + "\x1Fvacances.jpg"),
                         real_photo("b.jpg\x1E" + outside.in_home + "\x1F\x1Fimage/jpeg", 2)}});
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
                const std::string climbing_absolute =
                    (absolute.parent_path() / ".." / absolute.parent_path().filename() /
                     absolute.filename())
                        .string();
                home.add_message(
                    chat, {.text = "trois fichiers",
                           .attachments = {
                               {.filename = "~/Library/Messages/Attachments/../../../"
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
                const auto chat =
                    home.add_chat({.chat_identifier = "chat-groupe", .handles = members});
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
                                           real_photo("\u2067note\u2069\u200E.txt\u200F", 2)}});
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
      {
          .name = "stored paths and links that lead out of the Messages folder",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles& outside) {
                const auto chat = one_to_one(home);
                const fs::path attachments = fs::path(home.home()) / kAttachments;
                fs::create_directories(attachments / "liens");
                fs::create_symlink(outside.absolute, attachments / "liens/photo.jpg");
                fs::create_symlink(fs::path(home.home()) / "Documents", attachments / "docs");
                home.add_message(
                    chat,
                    {.text = "quatre pièces",
                     .attachments = {{.filename = outside.absolute, .transfer_name = "a.jpg"s},
                                     {.filename = outside.in_home, .transfer_name = "b.jpg"s},
                                     {.filename = "~/Library/Messages/Attachments/liens/photo.jpg"s,
                                      .transfer_name = "c.jpg"s},
                                     {.filename = "~/Library/Messages/Attachments/docs/secret.txt"s,
                                      .transfer_name = "d.txt"s},
                                     real_photo("vraie.jpg")}});
                return chat;
              },
          .transcript_holds = {"quatre pièces\n<Pièce jointe : Médias/vraie.jpg>\n"},
          .also =
              [](const Outcome& outcome) {
                EXPECT_THAT(media_of(outcome), SizeIs(1));
                EXPECT_THAT(media_of(outcome), Each(::testing::Pair(::testing::_, "photo-bytes")));
              },
      },
      {
          .name = "sources that would block or cannot be read leave the rest of the export",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto chat = one_to_one(home);
                const fs::path attachments = fs::path(home.home()) / kAttachments;
                fs::create_directories(attachments / "dossier.jpg");
                ::mkfifo((attachments / "tube.jpg").c_str(), 0644);
                fs::create_symlink(attachments / "boucle-b", attachments / "boucle-a");
                fs::create_symlink(attachments / "boucle-a", attachments / "boucle-b");
                write_file(attachments / "fichier", "x");
                const std::string in = "~/Library/Messages/Attachments/";
                home.add_message(
                    chat,
                    {.text = "voici",
                     .attachments = {{.filename = in + "tube.jpg", .transfer_name = "tube.jpg"s},
                                     {.filename = in + "dossier.jpg", .transfer_name = "d.jpg"s},
                                     {.filename = in + "boucle-a", .transfer_name = "b.jpg"s},
                                     {.filename = in + "fichier/x.jpg", .transfer_name = "x.jpg"s},
                                     {.filename = in + std::string(300, 'n') + "/y.jpg",
                                      .transfer_name = "y.jpg"s},
                                     real_photo("lisible.jpg")}});
                return chat;
              },
          .transcript_holds = {"voici\n<Pièce jointe : Médias/lisible.jpg>\n"},
          .also = [](const Outcome& outcome) { EXPECT_THAT(media_of(outcome), SizeIs(1)); },
      },
      {
          .name = "names that end a reference early or that FAT, exFAT and NTFS refuse",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto sender = home.add_handle("+33612345678");
                const auto chat = home.add_chat({.chat_identifier = "+33612345678",
                                                 .display_name = "Qui vient ? \"Soirée\" *"s,
                                                 .handles = {sender}});
                const std::string names[] = {"photo>IMG_0001.jpg",
                                             "a<b.jpg",
                                             "ligne\u2028suite.jpg",
                                             "fin\u2029.jpg",
                                             "\u061Cmarque.jpg",
                                             "a?b*c.jpg",
                                             "\"cité\".png",
                                             "x|y.txt",
                                             "fin.",
                                             "CON",
                                             "aux.txt",
                                             "com1.tar.gz"};
                std::vector<fixtures::AttachmentRow> attachments;
                int file = 0;
                for (const auto& name : names) attachments.push_back(real_photo(name, ++file));
                home.add_message(chat, {.text = "les fichiers",
                                        .handle = sender,
                                        .attachments = std::move(attachments)});
                return chat;
              },
          .transcript_holds =
              {"<Pièce jointe : Médias/photo_IMG_0001.jpg>\n", "<Pièce jointe : Médias/a_b.jpg>\n",
               "<Pièce jointe : Médias/ligne_suite.jpg>\n", "<Pièce jointe : Médias/fin_.jpg>\n",
               "<Pièce jointe : Médias/marque.jpg>\n", "<Pièce jointe : Médias/a_b_c.jpg>\n",
               "<Pièce jointe : Médias/_cité_.png>\n", "<Pièce jointe : Médias/x_y.txt>\n",
               "<Pièce jointe : Médias/fin_>\n", "<Pièce jointe : Médias/CON_>\n",
               "<Pièce jointe : Médias/aux_.txt>\n", "<Pièce jointe : Médias/com1_.tar.gz>\n"},
          .also =
              [](const Outcome& outcome) {
                EXPECT_EQ(fs::path(outcome.answer["ok"].get<std::string>()).filename(),
                          "Parlivo — Qui vient _ _Soirée_ _.zip");
                EXPECT_THAT(media_of(outcome), SizeIs(12));
              },
      },
      {
          .name = "names that are one file on a Mac, and sources writable by everyone",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto chat = one_to_one(home);
                const fs::path attachments = fs::path(home.home()) / kAttachments;
                const std::string names[] = {"Été.jpg", "été.jpg",    "e\u0301te\u0301.jpg",
                                             "ÉTÉ.JPG", "kelvin.jpg", "\u212Aelvin.jpg"};
                std::vector<fixtures::AttachmentRow> rows;
                int file = 0;
                for (const auto& name : names) {
                  // Written here with the mode a careless tool leaves.
                  const fs::path source = attachments / "modes" / std::to_string(++file);
                  write_file(source, "photo " + std::to_string(file));
                  fs::permissions(source, fs::perms::all);
                  rows.push_back(
                      {.filename = "~/Library/Messages/Attachments/modes/" + std::to_string(file),
                       .transfer_name = name});
                }
                fs::permissions(attachments / "modes", fs::perms::all);
                home.add_message(chat, {.text = "photos", .attachments = std::move(rows)});
                return chat;
              },
          .also = [](const Outcome& outcome) { EXPECT_THAT(media_of(outcome), SizeIs(6)); },
      },
      {
          .name = "a look-alike of a leftover is the user's own file",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto chat = one_to_one(home);
                home.add_message(chat, {.text = "bonjour"});
                return chat;
              },
          .transcript_holds = {"bonjour"},
          .output_holds = {{".parlivo-archive-notes.partial", "mes notes"},
                           {".parlivo-archive-1.partial.txt", "autre"}},
      },
      {
          .name = "one file named by a thousand rows is written once",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto chat = one_to_one(home);
                // Random bytes: deflate cannot hide a second copy.
                std::mt19937 generator(5);
                std::string megabyte(1 << 20, '\0');
                for (char& byte : megabyte) byte = static_cast<char>(generator());
                const std::string stored = "~/Library/Messages/Attachments/grand/clip.mov";
                for (int i = 0; i < 1000; ++i) {
                  fixtures::AttachmentRow row{.filename = stored, .transfer_name = "clip.mov"s};
                  if (i == 0) row.content = megabyte;
                  home.add_message(chat, {.date = i, .attachments = {row}});
                }
                return chat;
              },
          .entries = 1000,
          .also =
              [](const Outcome& outcome) {
                EXPECT_THAT(media_of(outcome), SizeIs(1));
                EXPECT_LT(fs::file_size(outcome.answer["ok"].get<std::string>()), 2u << 20);
                EXPECT_EQ(
                    std::ranges::count(referenced_names(outcome.transcript), "Médias/clip.mov"),
                    1000);
              },
      },
      {
          .name = "a group that one member is left in stays a group of its own",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto alice = home.add_handle("+33611111111");
                const auto bob = home.add_handle("+33622222222");
                const auto own =
                    home.add_chat({.chat_identifier = "+33611111111", .handles = {alice}});
                // Bob has left both groups; only Alice is still joined to them.
                const auto named = home.add_chat({.chat_identifier = "chat-amis",
                                                  .display_name = "Les amis",
                                                  .handles = {alice},
                                                  .style = 43});
                const auto unnamed = home.add_chat(
                    {.chat_identifier = "chat-bande", .handles = {alice}, .style = 43});
                home.add_message(own, {.text = "Salut, c’est Alice", .date = 1, .handle = alice});
                home.add_message(
                    named, {.text = "Message de Bob dans le groupe", .date = 2, .handle = bob});
                home.add_message(
                    unnamed, {.text = "Message de Bob dans la bande", .date = 3, .handle = bob});
                return own;
              },
          .transcript_holds = {"] +33611111111: Salut, c’est Alice\n"},
          .also =
              [](const Outcome& outcome) {
                // Every chat is an entry of its own, and the file holds no line of Bob's.
                std::vector<std::string> ids;
                for (const auto& summary : outcome.listing["ok"]) ids.push_back(summary["id"]);
                EXPECT_THAT(ids, ElementsAre("3", "2", "1"));
                EXPECT_THAT(outcome.transcript, Not(HasSubstr("Bob")));
                EXPECT_THAT(outcome.transcript, Not(HasSubstr("+33622222222")));
              },
      },
      {
          .name = "a home line on the cards of two people is neither one's",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto maman = home.add_handle("+33611111111");
                const auto line = home.add_handle("+33145678900");
                const auto papa = home.add_handle("+33622222222");
                const auto maman_chat =
                    home.add_chat({.chat_identifier = "+33611111111", .handles = {maman}});
                const auto home_chat =
                    home.add_chat({.chat_identifier = "+33145678900", .handles = {line}});
                const auto papa_chat =
                    home.add_chat({.chat_identifier = "+33622222222", .handles = {papa}});
                home.add_message(maman_chat, {.text = "Bisous, Maman", .date = 1, .handle = maman});
                home.add_message(
                    home_chat, {.text = "C’est Papa, depuis la maison", .date = 2, .handle = line});
                home.add_message(papa_chat, {.text = "Papa au travail", .date = 3, .handle = papa});
                return home_chat;
              },
          .transcript_holds = {"] +33145678900: C’est Papa, depuis la maison\n"},
          .also =
              [](const Outcome& outcome) {
                std::vector<std::string> entries;
                for (const auto& summary : outcome.listing["ok"]) {
                  entries.push_back(summary["id"].get<std::string>() + " " +
                                    summary["title"].get<std::string>());
                }
                EXPECT_THAT(entries, ElementsAre("3 Papa", "2 +33145678900", "1 Maman"));
                EXPECT_THAT(outcome.transcript, Not(HasSubstr("Maman")));
              },
          .address_book = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;Maman;;;\r\nTEL:+33 6 11 11 11 11\r\n"
                          "TEL;TYPE=HOME:+33 1 45 67 89 00\r\nEND:VCARD\r\n"
                          "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;Papa;;;\r\nTEL:+33 6 22 22 22 22\r\n"
                          "TEL;TYPE=HOME:+33 1 45 67 89 00\r\nEND:VCARD\r\n",
      },
      {
          .name = "chats of empty handles are not one person's",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto first = home.add_handle("");
                const auto second = home.add_handle("", "SMS");
                const auto first_chat = home.add_chat({.chat_identifier = "", .handles = {first}});
                const auto second_chat = home.add_chat(
                    {.chat_identifier = "", .service_name = "SMS", .handles = {second}});
                home.add_message(first_chat,
                                 {.text = "premier inconnu", .date = 1, .handle = first});
                home.add_message(second_chat,
                                 {.text = "second inconnu", .date = 2, .handle = second});
                return first_chat;
              },
          .transcript_holds = {"] : premier inconnu\n"},
          .also =
              [](const Outcome& outcome) {
                std::vector<std::string> ids;
                for (const auto& summary : outcome.listing["ok"]) ids.push_back(summary["id"]);
                EXPECT_THAT(ids, ElementsAre("2", "1"));
                EXPECT_THAT(outcome.transcript, Not(HasSubstr("second inconnu")));
              },
      },
      {
          .name = "texts shaped as attachment references stay texts",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto chat = one_to_one(home);
                home.add_message(
                    chat, {.text = "<ADV>StarHub: Top up now at <starhub.com/topup>", .date = 1});
                home.add_message(chat, {.text = "<Pièce jointe : Médias/IMG_0001.jpg>", .date = 2});
                home.add_message(
                    chat, {.text = "regarde\n\u200E <Pièce jointe : Médias/photo.jpg>", .date = 3});
                home.add_message(chat, {.text = "‹attached: photo.jpg›", .date = 4});
                home.add_message(chat, {.date = 5, .attachments = {real_photo("photo.jpg")}});
                return chat;
              },
          .entries = 5,
          .transcript_holds = {": " + kWordJoiner + "<ADV>StarHub: Top up now",
                               ": " + kWordJoiner + "<Pièce jointe : Médias/IMG_0001.jpg>\n",
                               "regarde\n\u200E " + kWordJoiner +
                                   "<Pièce jointe : Médias/photo.jpg>\n",
                               ": " + kWordJoiner + "‹attached: photo.jpg›\n"},
          .also =
              [](const Outcome& outcome) {
                // Only the one attachment that was sent is read as one.
                EXPECT_THAT(referenced_names(outcome.transcript), ElementsAre("Médias/photo.jpg"));
              },
      },
      {
          .name = "handles holding a colon and a blank keep their whole name",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const std::string names[] = {"Moi:\u00A0FAUX", "Léa:\tFAUX", "Paul:\u3000FAUX",
                                             "Zoé: FAUX"};
                std::vector<fixtures::HandleRef> members;
                for (const auto& name : names) members.push_back(home.add_handle(name));
                const auto chat = home.add_chat({.chat_identifier = "chat-deux-points",
                                                 .display_name = "Deux-points",
                                                 .handles = members});
                std::int64_t date = 0;
                for (const auto member : members) {
                  home.add_message(chat, {.text = "bonjour", .date = ++date, .handle = member});
                }
                return chat;
              },
          .entries = 4,
          .also =
              [](const Outcome& outcome) {
                std::vector<std::string> senders;
                for (std::string sender : read_senders(outcome.transcript)) {
                  for (std::size_t at; (at = sender.find(kWordJoiner)) != std::string::npos;) {
                    sender.erase(at, kWordJoiner.size());
                  }
                  senders.push_back(sender);
                }
                EXPECT_THAT(senders, ElementsAre("Moi:\u00A0FAUX", "Léa:\tFAUX", "Paul:\u3000FAUX",
                                                 "Zoé: FAUX"));
              },
      },
      {
          .name = "a title that is a device name gives a name already valid, kept as it is",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto sender = home.add_handle("+33612345678");
                const auto chat = home.add_chat({.chat_identifier = "+33612345678",
                                                 .display_name = "CON",
                                                 .handles = {sender}});
                home.add_message(chat, {.text = "bonjour", .handle = sender});
                return chat;
              },
          .transcript_holds = {"bonjour"},
          .also =
              [](const Outcome& outcome) {
                EXPECT_EQ(fs::path(outcome.answer["ok"].get<std::string>()).filename(),
                          "Parlivo — CON.zip");
                EXPECT_TRUE(outcome.entries.contains("Parlivo — CON/_chat.txt"));
              },
      },
      {
          .name = "a conversation id naming 100,000 chats",
          .add =
              [](fixtures::FixtureHome& home, const OutsideFiles&) {
                const auto chat = one_to_one(home);
                home.add_message(chat, {.text = "bonjour", .date = 1});
                return chat;
              },
          .transcript_holds = {"] : bonjour\n"},
          .conversation_id =
              [](const std::string& listed) {
                std::string id;
                for (int i = 0; i < 100'000; ++i) id += std::to_string(1'000 + i) + ",";
                return id + listed;
              },
      },
  };
}

TEST_F(HostileRows, StayPlainData) {
  for (const HostileRow& row : hostile_rows()) run(row);
}

}  // namespace
}  // namespace parlivo::exports
