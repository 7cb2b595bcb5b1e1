// export_conversation through the command harness, as the page reaches it: argument decoding,
// the answer's JSON shape and the exact French sentences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/command_output.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::quoted;
using test_support::run_command;
using test_support::ScratchFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ExportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::FixtureHome fixture(home.path());
    const auto lea = fixture.add_handle("+33 6 12 34 56 78");
    chat_id = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}}).id();
    // Blank text and an attachment whose file is gone.
    fixture.add_message(
        fixture.add_chat({.chat_identifier = "x"}),
        {.text = " ",
         .storage = fixtures::TextStorage::text_column,
         .date = 0,
         .attachments = {{.filename = "~/parti.jpg", .transfer_name = "parti.jpg"}}});
    fixture.add_message(fixture.add_chat({.chat_identifier = "+33611111111"}),
                        {.text = "Bonjour",
                         .storage = fixtures::TextStorage::text_column,
                         .date = fixtures::nanoseconds_since_2001(2024, 3, 5, 13, 7, 9),
                         .handle = lea});
    fixture.write();
  }

  // Runs `parlivo-invoke export_conversation ARGS` with the fixture home, in Paris time written
  // as a POSIX rule (no time-zone database needed); the parsed answer.
  std::pair<int, nlohmann::json> invoke(const nlohmann::json& arguments) const {
    return invoke_text(arguments.dump());
  }
  std::pair<int, nlohmann::json> invoke_text(const std::string& arguments_text) const {
    const auto result =
        run_command("env HOME=" + quoted(home.path().string()) + " TZ=CET-1CEST,M3.5.0,M10.5.0/3 " +
                    quoted(std::string(PARLIVO_BINARY_DIR) + "/parlivo-invoke") +
                    " export_conversation " + quoted(arguments_text));
    return {result.exit_code, nlohmann::json::parse(result.output, nullptr, false)};
  }

  nlohmann::json arguments(std::string id, std::string output_directory) const {
    return {{"conversationId", std::move(id)},
            {"conversationName", "Léa"},
            {"selfName", ""},
            {"outputDirectory", std::move(output_directory)}};
  }

  ScratchFolder home;
  ScratchFolder output;
  std::string chat_id;
};

TEST_F(ExportCommand, AnswersThePathOfTheArchive) {
  // The third chat (ROWID 3) holds the message with text; an empty self name is accepted.
  const auto [status, answer] = invoke(arguments("3", output.path().string()));
  EXPECT_EQ(status, 0) << answer;
  EXPECT_EQ(answer, (nlohmann::json{{"ok", output.path().string() + "/Parlivo — Léa.zip"}}));
  EXPECT_THAT(entries_of(output.path()), ElementsAre("Parlivo — Léa.zip"));
  const auto transcript = run_command(
      "unzip -p " + quoted((output / "Parlivo — Léa.zip").string()) + " 'Parlivo — Léa/_chat.txt'");
  EXPECT_EQ(transcript.output, "[05/03/2024, 14:07:09] +33 6 12 34 56 78: Bonjour\n");
}

TEST_F(ExportCommand, AnswersEachFailureWithItsSentence) {
  const struct {
    nlohmann::json arguments;
    std::string sentence;
  } cases[] = {
      {arguments(chat_id, output.path().string()),
       "Cette conversation ne contient aucun message ou média exportable."},
      {arguments("2", output.path().string()),
       "Cette conversation ne contient aucun texte ou média disponible sur ce Mac."},
      {arguments("3", (output / "absent").string()), "Impossible de créer l’archive ZIP choisie."},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = invoke(c.arguments);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(answer, (nlohmann::json{{"error", c.sentence}})) << c.arguments;
  }
  fs::remove(home / "Library/Messages/chat.db");
  const auto [status, answer] = invoke(arguments("3", output.path().string()));
  EXPECT_EQ(answer, (nlohmann::json{{"error", "Impossible de lire cette conversation."}}));
  EXPECT_THAT(entries_of(output.path()), IsEmpty());
}

TEST_F(ExportCommand, SaysWhenTheFolderTakesNoFileOrHasNoRoom) {
  // As root, permissions do not stop writing: a read-only mount does, and a small volume is a
  // full disk.
  ScratchFolder mounts;
  test_support::ReadOnlyView read_only(output.path(), mounts / "lecture-seule");
  test_support::SmallVolume full(mounts / "plein", "64k");
  if (!read_only.mounted() || !full.mounted()) GTEST_SKIP() << "mounting is not permitted here";
  const auto [refused_status, refused] =
      invoke(arguments("3", (mounts / "lecture-seule").string()));
  EXPECT_EQ(refused_status, 1);
  EXPECT_EQ(refused, (nlohmann::json{{"error",
                                      "Parlivo ne peut pas écrire dans ce dossier. "
                                      "Choisissez-en un autre."}}));

  const auto [full_status, no_room] = invoke(arguments("3", (mounts / "plein").string()));
  EXPECT_EQ(full_status, 1);
  // The figures depend on the volume's accounting; their writing is tested where it is made.
  EXPECT_THAT(no_room.value("error", ""),
              ::testing::MatchesRegex("Il n’y a pas assez de place dans ce dossier\u202F: il faut "
                                      "environ [0-9]+\u00A0ko et [0-9]+\u00A0ko sont libres\\."));
  EXPECT_THAT(entries_of(mounts / "plein"), IsEmpty());
}

TEST_F(ExportCommand, RejectsMissingOrNonTextArgumentsBeforeExporting) {
  auto missing = arguments("3", output.path().string());
  missing.erase("outputDirectory");
  auto number = arguments("3", output.path().string());
  number["conversationId"] = 3;
  auto both = arguments("3", output.path().string());
  both.erase("selfName");
  both["conversationName"] = nullptr;
  for (const auto& bad : {missing, number, both}) {
    const auto [status, answer] = invoke(bad);
    EXPECT_EQ(status, 1);
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_NE(answer["error"].get<std::string>().find("export_conversation"), std::string::npos);
  }
  // The keys are decoded in their order: conversationName is reported before selfName.
  EXPECT_NE(invoke(both).second["error"].get<std::string>().find("conversationName"),
            std::string::npos);
  EXPECT_THAT(entries_of(output.path()), IsEmpty());
}

TEST_F(ExportCommand, RefusesArgumentsNestedTooDeeplyAsACommandError) {
  // Valid arguments plus an extra member of 60,000 nested arrays, which the command would ignore.
  std::string text = arguments("3", output.path().string()).dump();
  text.pop_back();
  text += R"(,"extra":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}";
  const auto [status, answer] = invoke_text(text);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(answer,
            (nlohmann::json{{"error", "Message refusé : plus de 64 niveaux d’imbrication"}}));
  EXPECT_THAT(entries_of(output.path()), IsEmpty());
}

}  // namespace
}  // namespace parlivo::exports
