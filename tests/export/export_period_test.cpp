// The period of an export and the overview of a conversation, through the command harness as the
// page reaches them: which messages each period writes, the overview against the export of the
// same period, and "since the last export" across new, late, failed, cancelled and rebuilt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/commands/conversation_overview.hpp"
#include "core/export/export_conversation.hpp"
#include "core/export/export_memory.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using test_support::quoted;
using test_support::read_file;
using test_support::run_command;
using test_support::ScratchFolder;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Paris time as a POSIX rule: summer time from the last Sunday of March, 02:00 → 03:00.
constexpr std::string_view kParisZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// One message of the fixture: its text, its UTC instant, and an attachment whose file is on this
// Mac (`photo`) or gone (`gone`).
struct Line {
  std::string text;
  std::int64_t date;
  std::optional<std::string> photo{};
  std::optional<std::string> gone{};
  // Filed under Léa's second chat (her other address) rather than the first.
  bool second_chat = false;
};

std::int64_t utc(int year, int month, int day, int hour, int minute) {
  return fixtures::nanoseconds_since_2001(year, month, day, hour, minute, 0);
}

class PeriodCommands : public ::testing::Test {
 protected:
  // Writes the Messages database anew with `lines` in this order. Léa's two chats come first, so
  // that they keep their ROWIDs and guids; `others_first` messages of another chat before the
  // lines give every line another ROWID and guid, as a database built again does.
  void build(const std::vector<Line>& lines, int others_first = 0) {
    fixtures::FixtureHome fixture(home.path());
    const auto lea = fixture.add_handle("+33 6 12 34 56 78");
    const auto lea_mail = fixture.add_handle("lea@example.com");
    const auto first = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    const auto second =
        fixture.add_chat({.chat_identifier = "lea@example.com", .handles = {lea_mail}});
    const auto other = fixture.add_chat({.chat_identifier = "+33699999999"});
    chat_id = first.id();
    second_chat_id = second.id();
    for (int i = 0; i < others_first; ++i) {
      fixture.add_message(other, {.text = "ailleurs", .date = utc(2020, 1, 1, 12, 0)});
    }
    for (const Line& line : lines) {
      fixtures::MessageRow row{
          .text = line.text, .date = line.date, .handle = line.second_chat ? lea_mail : lea};
      if (line.photo) {
        row.attachments.push_back({.filename = "~/Library/Messages/Attachments/" + *line.photo,
                                   .transfer_name = fs::path(*line.photo).filename().string(),
                                   .mime_type = "image/jpeg",
                                   .content = "photo:" + *line.photo});
      }
      if (line.gone) {
        row.attachments.push_back({.filename = "~/Library/Messages/Attachments/" + *line.gone,
                                   .transfer_name = fs::path(*line.gone).filename().string(),
                                   .mime_type = "image/jpeg"});
      }
      fixture.add_message(line.second_chat ? second : first, row);
    }
    fixture.write();
  }

  nlohmann::json invoke(std::string_view command, const nlohmann::json& arguments) const {
    const auto result = run_command("env HOME=" + quoted(home.path().string()) +
                                    " XDG_DATA_HOME=" + quoted(data.path().string()) +
                                    " TZ=" + std::string(kParisZone) + " " +
                                    quoted(std::string(PARLIVO_BINARY_DIR) + "/parlivo-invoke") +
                                    " " + std::string(command) + " " + quoted(arguments.dump()));
    return nlohmann::json::parse(result.output, nullptr, false);
  }

  nlohmann::json export_arguments(const nlohmann::json& period, std::string id = {}) const {
    nlohmann::json arguments = {{"conversationId", id.empty() ? chat_id : id},
                                {"conversationName", "Léa"},
                                {"selfName", "Moi"},
                                {"outputDirectory", output.path().string()}};
    if (!period.is_null()) arguments["period"] = period;
    return arguments;
  }

  nlohmann::json describe(const nlohmann::json& period, std::string id = {}) const {
    nlohmann::json arguments = {{"conversationId", id.empty() ? chat_id : id}};
    if (!period.is_null()) arguments["period"] = period;
    return invoke("describe_conversation", arguments);
  }

  // What an export of the period wrote: the texts of its transcript's entries in order and the
  // names of its media, read by Python's zipfile; the archive is removed once read. Or the
  // sentence it answered.
  struct Written {
    std::vector<std::string> texts;
    std::vector<std::string> media;
    std::string error;
  };
  Written export_period(const nlohmann::json& period, std::string id = {}) const {
    const auto answer = invoke("export_conversation", export_arguments(period, std::move(id)));
    Written written;
    if (!answer.contains("ok")) {
      written.error = answer.value("error", answer.dump());
      return written;
    }
    const fs::path archive = answer["ok"].get<std::string>();
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for n in z.namelist():\n"
        "    if n.endswith('/_chat.txt'): sys.stdout.write(z.read(n).decode())\n"
        "for n in z.namelist():\n"
        "    if '/Médias/' in n and not n.endswith('/'): print('MEDIA ' + n.split('/')[-1])\n";
    const auto listed =
        run_command("python3 -c " + quoted(script) + " " + quoted(archive.string()));
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("MEDIA ")) {
        written.media.push_back(line.substr(6));
      } else if (line.starts_with("[")) {
        const auto colon = line.find(": ", line.find("] "));
        written.texts.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
      } else if (!written.texts.empty()) {
        // The next line of the same entry (an attachment's reference).
        written.texts.back() += "\n" + line;
      }
    }
    fs::remove(archive);
    return written;
  }

  std::string memory_file() const { return read_file(data.path() / "parlivo" / "exports"); }

  ScratchFolder home;
  ScratchFolder data;
  ScratchFolder output;
  std::string chat_id;
  std::string second_chat_id;
};

// A week around the change to summer time in Paris (2024-03-31, 02:00 → 03:00 local).
const std::vector<Line> kWeek = {
    {.text = "début du mois", .date = utc(2024, 3, 5, 13, 7), .photo = "a/IMG_0001.JPG"},
    {.text = "samedi soir", .date = utc(2024, 3, 30, 22, 30)},       // 23:30 on the 30th
    {.text = "dimanche, 0 h 30", .date = utc(2024, 3, 30, 23, 30)},  // 00:30 on the 31st, CET
    {.text = "dimanche, 23 h 30",
     .date = utc(2024, 3, 31, 21, 30),
     .photo = "b/IMG_0002.JPG"},                                  // 23:30 on the 31st, CEST
    {.text = "lundi, 0 h 30", .date = utc(2024, 3, 31, 22, 30)},  // 00:30 on April 1st
    {.text = "mercredi", .date = utc(2024, 4, 3, 10, 0), .gone = "c/IMG_0003.JPG"},
};

TEST_F(PeriodCommands, EachPeriodWritesItsDaysAndTheOverviewCountsWhatTheExportWrites) {
  build(kWeek);
  struct Case {
    std::string name;
    nlohmann::json period;
    std::vector<std::string> texts;
    std::vector<std::string> media;
    std::size_t missing;
    nlohmann::json first;
    nlohmann::json last;
  };
  const std::vector<Case> cases = {
      {"the whole history",
       nullptr,
       {"début du mois\n<Pièce jointe : Médias/IMG_0001.JPG>", "samedi soir", "dimanche, 0 h 30",
        "dimanche, 23 h 30\n<Pièce jointe : Médias/IMG_0002.JPG>", "lundi, 0 h 30", "mercredi"},
       {"IMG_0001.JPG", "IMG_0002.JPG"},
       1,
       "2024-03-05T14:07:00",
       "2024-04-03T12:00:00"},
      {"one day of 23 hours",
       {{"from", "2024-03-31"}, {"to", "2024-03-31"}},
       {"dimanche, 0 h 30", "dimanche, 23 h 30\n<Pièce jointe : Médias/IMG_0002.JPG>"},
       {"IMG_0002.JPG"},
       0,
       "2024-03-31T00:30:00",
       "2024-03-31T23:30:00"},
      {"from a day on",
       {{"from", "2024-04-01"}},
       {"lundi, 0 h 30", "mercredi"},
       {},
       1,
       "2024-04-01T00:30:00",
       "2024-04-03T12:00:00"},
      {"up to a day",
       {{"to", "2024-03-30"}},
       {"début du mois\n<Pièce jointe : Médias/IMG_0001.JPG>", "samedi soir"},
       {"IMG_0001.JPG"},
       0,
       "2024-03-05T14:07:00",
       "2024-03-30T23:30:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Written written = export_period(c.period);
    ASSERT_THAT(written.error, IsEmpty());
    EXPECT_THAT(written.texts, ElementsAreArray(c.texts));
    EXPECT_THAT(written.media, UnorderedElementsAreArray(c.media));

    const auto overview = describe(c.period);
    ASSERT_TRUE(overview.contains("ok")) << overview.dump();
    const auto& ok = overview["ok"];
    EXPECT_EQ(ok["messages"], c.texts.size());
    EXPECT_EQ(ok["first"], c.first);
    EXPECT_EQ(ok["last"], c.last);
    EXPECT_EQ(ok["media"], c.media.size());
    // Each photo holds "photo:" and its stored path, 20 bytes.
    EXPECT_EQ(ok["mediaBytes"], 20 * c.media.size());
    EXPECT_EQ(ok["missing"], c.missing);
    EXPECT_EQ(ok["unreadable"], 0);
  }
}

TEST_F(PeriodCommands, APeriodWithoutMessagesAnswersItsSentenceAndWritesNothing) {
  build(kWeek);
  const std::vector<nlohmann::json> empty_periods = {
      {{"from", "2024-03-20"}, {"to", "2024-03-20"}},
      {{"from", "2024-04-02"}, {"to", "2024-04-02"}},
      {{"from", "2024-04-05"}},
      {{"to", "2024-03-01"}},
      {{"from", "2024-03-31"}, {"to", "2024-03-30"}},
  };
  for (const auto& period : empty_periods) {
    SCOPED_TRACE(period.dump());
    EXPECT_EQ(export_period(period).error, "Aucun message dans la période choisie.");
    const auto overview = describe(period)["ok"];
    EXPECT_EQ(overview["messages"], 0);
    EXPECT_EQ(overview["first"], nullptr);
    EXPECT_EQ(overview["last"], nullptr);
    EXPECT_EQ(overview["media"], 0);
  }
  EXPECT_THAT(test_support::entries_of(output.path()), IsEmpty());
  // A period with an end is never remembered.
  EXPECT_FALSE(fs::exists(data.path() / "parlivo" / "exports"));
  EXPECT_THAT(export_period({{"to", "2024-03-30"}}).error, IsEmpty());
  EXPECT_FALSE(fs::exists(data.path() / "parlivo" / "exports"));
}

TEST_F(PeriodCommands, RefusesAPeriodThatIsNeitherNewNorDays) {
  build(kWeek);
  const std::vector<nlohmann::json> refused = {
      "old",
      3,
      nlohmann::json::array(),
      {{"from", "2024-3-5"}},
      {{"from", "2024-02-30"}},
      {{"to", 20240305}},
      {{"since", "2024-03-05"}},
  };
  for (const auto& period : refused) {
    SCOPED_TRACE(period.dump());
    const std::string sentence =
        "Argument invalide pour la commande export_conversation : period doit être \"new\" ou un "
        "objet {\"from\", \"to\"} de jours AAAA-MM-JJ";
    EXPECT_EQ(export_period(period).error, sentence);
    EXPECT_EQ(describe(period)["error"],
              "Argument invalide pour la commande describe_conversation : period doit être "
              "\"new\" ou un objet {\"from\", \"to\"} de jours AAAA-MM-JJ");
  }
}

// An observer that stops the export once the archive is being written.
class CancelWhileWriting final : public ExportObserver {
 public:
  void on_progress(const ExportProgress& progress) override {
    if (progress.phase == ExportPhase::writing) writing_ = true;
  }
  bool cancel_requested() const override { return writing_; }

 private:
  bool writing_ = false;
};

TEST_F(PeriodCommands, SinceTheLastExportWritesEachMessageOnceWhateverHappensBetween) {
  std::vector<Line> lines = {
      {.text = "un", .date = utc(2026, 12, 1, 9, 0)},
      {.text = "deux", .date = utc(2026, 12, 2, 9, 0), .photo = "a/IMG_0001.JPG"},
  };
  build(lines);
  // Never exported: nothing remembered, every message new.
  EXPECT_EQ(describe("new")["ok"]["lastExport"], nullptr);
  EXPECT_EQ(describe("new")["ok"]["messages"], 2);
  ASSERT_THAT(export_period(nullptr).texts,
              ElementsAreArray({"un", "deux\n<Pièce jointe : Médias/IMG_0001.JPG>"}));
  const auto remembered = describe("new")["ok"];
  EXPECT_EQ(remembered["messages"], 0);
  EXPECT_EQ(remembered["lastExport"]["through"], "2026-12-02T10:00:00");
  EXPECT_FALSE(remembered.contains("notice"));
  EXPECT_EQ(export_period("new").error, "Aucun nouveau message depuis le dernier export.");

  // New messages, one of them with the photo of an earlier one: named as if alone.
  lines.push_back({.text = "trois", .date = utc(2026, 12, 3, 9, 0), .photo = "b/IMG_0001.JPG"});
  build(lines);
  EXPECT_EQ(describe("new")["ok"]["messages"], 1);
  const Written third = export_period("new");
  EXPECT_THAT(third.texts, ElementsAreArray({"trois\n<Pièce jointe : Médias/IMG_0001.JPG>"}));
  EXPECT_EQ(describe("new")["ok"]["lastExport"]["through"], "2026-12-03T10:00:00");

  // Synced late with an older date: new all the same.
  lines.push_back({.text = "en retard", .date = utc(2026, 11, 20, 9, 0)});
  build(lines);
  EXPECT_THAT(export_period("new").texts, ElementsAreArray({"en retard"}));
  EXPECT_EQ(export_period("new").error, "Aucun nouveau message depuis le dernier export.");
  // The last message written stays the latest one exported.
  EXPECT_EQ(describe("new")["ok"]["lastExport"]["through"], "2026-12-03T10:00:00");

  // A failed export and a cancelled one leave the memory as it was.
  lines.push_back({.text = "quatre", .date = utc(2026, 12, 4, 9, 0), .photo = "c/IMG_0004.JPG"});
  build(lines);
  const std::string before = memory_file();
  auto to_nowhere = export_arguments("new");
  to_nowhere["outputDirectory"] = (output.path() / "absent").string();
  EXPECT_EQ(invoke("export_conversation", to_nowhere)["error"],
            "Impossible de créer l’archive ZIP choisie.");
  EXPECT_EQ(memory_file(), before);
  {
    const test_support::ScopedHome scoped_home(home.path());
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ExportRequest request{chat_id, "Léa", "Moi", output.path().string()};
    request.period.kind = ExportPeriod::Kind::since_last_export;
    CancelWhileWriting cancel;
    EXPECT_EQ(export_conversation(request, &cancel).error(), ExportError::cancelled);
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(memory_file(), before);
  EXPECT_THAT(test_support::entries_of(output.path()), IsEmpty());
  EXPECT_THAT(export_period("new").texts,
              ElementsAreArray({"quatre\n<Pièce jointe : Médias/IMG_0004.JPG>"}));

  // The database built again: other ROWIDs, other guids at the remembered one. The messages dated
  // after the last one exported are new, and the overview says why.
  lines.push_back({.text = "cinq", .date = utc(2026, 12, 5, 9, 0)});
  build(lines, 3);
  const auto changed = describe("new")["ok"];
  EXPECT_EQ(changed["messages"], 1);
  EXPECT_EQ(changed["notice"],
            "La base Messages a changé depuis le dernier export : la période part de la date du "
            "dernier message exporté.");
  EXPECT_FALSE(describe(nullptr)["ok"].contains("notice"));
  EXPECT_THAT(export_period("new").texts, ElementsAreArray({"cinq"}));
  // Remembered anew in the new database: ROWIDs hold again.
  lines.push_back({.text = "six", .date = utc(2026, 11, 1, 9, 0)});
  build(lines, 3);
  EXPECT_FALSE(describe("new")["ok"].contains("notice"));
  EXPECT_THAT(export_period("new").texts, ElementsAreArray({"six"}));
}

TEST_F(PeriodCommands, AMergedConversationTakesWhatEachOfItsChatsHasNotExported) {
  std::vector<Line> lines = {
      {.text = "par téléphone", .date = utc(2026, 12, 1, 9, 0)},
      {.text = "par courriel", .date = utc(2026, 12, 1, 10, 0), .second_chat = true},
  };
  build(lines);
  const std::string merged = second_chat_id + "," + chat_id;
  // Each chat exported apart, then both read together.
  ASSERT_THAT(export_period(nullptr, chat_id).texts, ElementsAreArray({"par téléphone"}));
  EXPECT_EQ(describe("new", merged)["ok"]["messages"], 1);
  ASSERT_THAT(export_period(nullptr, second_chat_id).texts, ElementsAreArray({"par courriel"}));
  EXPECT_EQ(export_period("new", merged).error, "Aucun nouveau message depuis le dernier export.");

  lines.push_back({.text = "re-courriel", .date = utc(2026, 12, 2, 9, 0), .second_chat = true});
  lines.push_back({.text = "re-téléphone", .date = utc(2026, 12, 2, 10, 0)});
  build(lines);
  EXPECT_THAT(export_period("new", merged).texts,
              ElementsAreArray({"re-courriel", "re-téléphone"}));
  EXPECT_EQ(export_period("new", chat_id).error, "Aucun nouveau message depuis le dernier export.");
  EXPECT_EQ(export_period("new", second_chat_id).error,
            "Aucun nouveau message depuis le dernier export.");
}

// Léa's two chats as two conversations of one selection; both hold the same photo file.
const std::vector<Line> kTwoConversations = {
    {.text = "un", .date = utc(2024, 3, 5, 13, 7), .photo = "a/IMG_0001.JPG"},
    {.text = "deux",
     .date = utc(2024, 3, 10, 9, 0),
     .photo = "a/IMG_0001.JPG",
     .second_chat = true},
    {.text = "trois", .date = utc(2024, 3, 20, 9, 0)},
    {.text = "quatre",
     .date = utc(2024, 4, 3, 10, 0),
     .gone = "c/IMG_0003.JPG",
     .second_chat = true},
};

TEST_F(PeriodCommands, TheOverviewOfSeveralConversationsSumsTheirOwnOverviews) {
  build(kTwoConversations);
  const auto describe_both = [this](const nlohmann::json& period) {
    nlohmann::json arguments = {{"conversationIds", {chat_id, second_chat_id}}};
    if (!period.is_null()) arguments["period"] = period;
    return invoke("describe_conversations", arguments);
  };
  const std::vector<nlohmann::json> periods = {
      nullptr,
      {{"from", "2024-03-10"}},
      {{"to", "2024-03-10"}},
      {{"from", "2024-03-15"}, {"to", "2024-03-25"}},
      {{"from", "2025-01-01"}},
      "new",
  };
  for (const auto& period : periods) {
    SCOPED_TRACE(period.dump());
    const auto both = describe_both(period);
    ASSERT_TRUE(both.contains("ok")) << both.dump();
    const auto& sum = both["ok"];
    const auto one = describe(period, chat_id)["ok"];
    const auto other = describe(period, second_chat_id)["ok"];
    EXPECT_EQ(sum["conversations"], 2);
    for (const char* count : {"messages", "media", "mediaBytes", "missing", "unreadable"}) {
      EXPECT_EQ(sum[count], one[count].get<int>() + other[count].get<int>()) << count;
    }
    // Dates of one time zone: their text orders them.
    const auto ends = [](const nlohmann::json& a, const nlohmann::json& b, bool first) {
      if (a.is_null()) return b;
      if (b.is_null()) return a;
      return (a.get<std::string>() < b.get<std::string>()) == first ? a : b;
    };
    EXPECT_EQ(sum["first"], ends(one["first"], other["first"], true));
    EXPECT_EQ(sum["last"], ends(one["last"], other["last"], false));
  }
  // The file both chats hold goes into both archives, and counts twice.
  const auto whole = describe_both(nullptr)["ok"];
  EXPECT_EQ(whole["messages"], 4);
  EXPECT_EQ(whole["media"], 2);
  EXPECT_EQ(whole["missing"], 1);
  EXPECT_EQ(whole["first"], "2024-03-05T14:07:00");
  EXPECT_EQ(whole["last"], "2024-04-03T12:00:00");
  EXPECT_EQ(whole["exported"], 0);
  EXPECT_EQ(whole["lastExport"], nullptr);

  // One of them exported: since then, only the other's messages are new.
  ASSERT_THAT(export_period(nullptr, chat_id).error, IsEmpty());
  const auto since = describe_both("new")["ok"];
  EXPECT_EQ(since["exported"], 1);
  EXPECT_EQ(since["messages"], 2);
  EXPECT_EQ(since["lastExport"]["through"], "2024-03-20T10:00:00");

  for (const nlohmann::json& ids : {nlohmann::json(nullptr), nlohmann::json::array(),
                                    nlohmann::json({chat_id, 3}), nlohmann::json(chat_id)}) {
    SCOPED_TRACE(ids.dump());
    EXPECT_EQ(invoke("describe_conversations", {{"conversationIds", ids}})["error"],
              "Argument invalide pour la commande describe_conversations : conversationIds doit "
              "être une liste non vide de textes");
  }
}

TEST_F(PeriodCommands, AnOverviewAskedBeforeANewerOneIsSupersededAndTheNewestAnswers) {
  build(kWeek);
  const test_support::ScopedHome scoped_home(home.path());
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  commands::CommandDispatcher dispatcher;
  commands::register_describe_conversation(dispatcher,
                                           std::make_shared<commands::MessageSources>());
  const auto ask = [&](std::optional<int> request_id, bool several = false) {
    commands::Json arguments = several ? commands::Json{{"conversationIds", {chat_id}}}
                                       : commands::Json{{"conversationId", chat_id}};
    if (request_id) arguments["requestId"] = *request_id;
    std::promise<commands::CommandOutcome> settled;
    auto answer = settled.get_future();
    dispatcher.dispatch(
        several ? "describe_conversations" : "describe_conversation", arguments,
        [&settled](commands::CommandOutcome outcome) { settled.set_value(outcome); });
    return answer.get();
  };
  EXPECT_EQ(ask(5).value()["messages"], 6);
  // Started after request 5, though asked for before it.
  EXPECT_EQ(ask(3).error(), "Aperçu remplacé par une demande plus récente.");
  EXPECT_EQ(ask(6).value()["messages"], 6);
  EXPECT_EQ(ask(std::nullopt).value()["media"], 2);
  EXPECT_EQ(ask(6).value()["missing"], 1);
  // The selection's overviews are numbered apart from those of one conversation.
  EXPECT_EQ(ask(1, true).value()["messages"], 6);
  EXPECT_EQ(ask(0, true).error(), "Aperçu remplacé par une demande plus récente.");
  EXPECT_EQ(ask(6).value()["messages"], 6);
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace parlivo::exports
