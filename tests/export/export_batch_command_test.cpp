// export_conversations as the window runs it: one job of the export queue for several
// conversations, an event per conversation whose outcome is final, one reply that sums them up,
// and a cancel by the batch's own id part-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/commands/application_commands.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::exports {
namespace {

using commands::Json;
using test_support::entries_of;
using test_support::ScratchFolder;
using ::testing::ElementsAre;

// Runs the real commands against a fixture home with three conversations and records each event
// sent. A test may set on_event to act at a chosen moment of a running batch; it must do so before
// call, since the hook is read without the lock. The dispatcher is declared after the hook, the
// mutex and the events, so it is destroyed first and they are still there for a job that is
// ending.
class ExportBatchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::FixtureHome fixture(home_folder.path());
    const auto lea = fixture.add_handle("+33612345678");
    // 1: a text and a photo; 2: nothing; 3: a text.
    const auto date = fixtures::nanoseconds_since_2001(2024, 7, 1, 10, 0, 0);
    fixture.add_message(fixture.add_chat({.chat_identifier = "chat-lea", .handles = {lea}}),
                        {.text = "Bonjour",
                         .date = date,
                         .handle = lea,
                         .attachments = {{.filename = "~/Library/Messages/Attachments/a.jpg",
                                          .transfer_name = "a.jpg",
                                          .mime_type = "image/jpeg",
                                          .content = std::string(4096, 'a')}}});
    // It has no message but still takes the second id, so the chat added next is conversation 3.
    fixture.add_chat({.chat_identifier = "chat-vide"});
    fixture.add_message(fixture.add_chat({.chat_identifier = "chat-maman"}),
                        {.text = "Coucou", .date = date, .is_from_me = 1});
    fixture.write();
    commands::ApplicationServices services;
    services.events = [this](std::string_view name, const Json& payload) {
      // The hook runs before the lock is taken: it dispatches commands itself, and an event sent
      // from inside one would otherwise block on a mutex already held.
      if (on_event) on_event(name, payload);
      const std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), payload);
    };
    registered = commands::register_application_commands(dispatcher, services);
  }

  Json batch(std::string export_id = "lot") const {
    Json conversations = Json::array();
    int n = 0;
    // Conversation 1 comes twice, so its second zip meets a name already taken. Positions count
    // from 0 and ids from 1: position 1 is conversation 2, the empty one, and its own export id is
    // "lot-1".
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"1", "Léa"}, {"2", "Vide"}, {"3", "Maman"}, {"1", "Léa"}}) {
      conversations.push_back({{"conversationId", id},
                               {"conversationName", name},
                               {"exportId", "lot-" + std::to_string(n++)}});
    }
    return {{"conversations", conversations},
            {"selfName", "Moi"},
            {"outputDirectory", output.path().string()},
            {"exportId", std::move(export_id)}};
  }

  // Turns the callback into a blocking call: the test's thread waits in get until the reply is
  // set. Anything that must happen during a batch therefore has to come from on_event.
  commands::CommandOutcome call(std::string_view command, const Json& args) {
    std::promise<commands::CommandOutcome> settled;
    auto answer = settled.get_future();
    dispatcher.dispatch(command, args, [&settled](commands::CommandOutcome outcome) {
      settled.set_value(std::move(outcome));
    });
    return answer.get();
  }

  std::vector<Json> items() {
    const std::lock_guard lock(mutex);
    std::vector<Json> found;
    for (const auto& [name, payload] : events) {
      if (name == "export-batch-item") found.push_back(payload);
    }
    return found;
  }

  ScratchFolder home_folder;
  test_support::ScopedHome home{home_folder.path()};
  ScratchFolder output;
  std::function<void(std::string_view, const Json&)> on_event;
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  commands::CommandDispatcher dispatcher;
  commands::ApplicationCommands registered;
};

TEST_F(ExportBatchCommand, MakesOneZipPerConversationAndSumsThemUp) {
  const auto reply = call("export_conversations", batch());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::string folder = output.path().string() + "/";
  // The empty conversation is listed by position under nothingToExport and not under failed,
  // although its item event carries an error text. notStartedFrom equals the number of
  // conversations, 4, when none was left out.
  EXPECT_EQ(
      *reply,
      (Json{{"archives", Json::array({folder + "Parlivo — Léa.zip", folder + "Parlivo — Maman.zip",
                                      folder + "Parlivo — Léa (2).zip"})},
            {"nothingToExport", Json::array({1})},
            {"failed", Json::array()},
            {"missing", 0},
            {"unreadable", 0},
            {"cancelled", false},
            {"notStartedFrom", 4}}));
  // In byte order a space comes before a dot, so "Léa (2).zip" precedes "Léa.zip".
  EXPECT_THAT(entries_of(output.path()),
              ElementsAre("Parlivo — Léa (2).zip", "Parlivo — Léa.zip", "Parlivo — Maman.zip"));
  EXPECT_EQ(items(),
            (std::vector<Json>{
                {{"position", 0}, {"archivePath", folder + "Parlivo — Léa.zip"}},
                {{"position", 1},
                 {"error", "Cette conversation ne contient aucun message ou média exportable."}},
                {{"position", 2}, {"archivePath", folder + "Parlivo — Maman.zip"}},
                {{"position", 3}, {"archivePath", folder + "Parlivo — Léa (2).zip"}},
            }));
  // Each progress event names the conversation it is about, in the batch's order.
  std::vector<std::size_t> positions;
  for (const auto& [name, payload] : events) {
    if (name != "export-progress") continue;
    const std::size_t position = payload.at("position");
    // Runs of the same position are folded into one: 0, 0, 1, 2, 2, 3 gives 0, 1, 2, 3. A report
    // that went back to an earlier conversation would add a further element and fail the check.
    if (positions.empty() || positions.back() != position) positions.push_back(position);
  }
  EXPECT_THAT(positions, ElementsAre(0, 1, 2, 3));
}

TEST_F(ExportBatchCommand, ACancelPartWayKeepsTheZipsMadeAndStartsNoOther) {
  // Asked while the third conversation is under way (its first report, the one a batch always
  // sends), as "Annuler" would be.
  on_event = [this](std::string_view name, const Json& payload) {
    // The name is tested first because at throws when the key is absent, and other events need not
    // have a position. The condition holds for each report of this conversation, so the cancel may
    // be sent more than once.
    if (name == "export-progress" && payload.at("position") == 2) {
      dispatcher.dispatch("cancel_export", {{"exportId", "lot"}},
                          [](const commands::CommandOutcome&) {});
    }
  };
  const auto reply = call("export_conversations", batch());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::string made = output.path().string() + "/Parlivo — Léa.zip";
  EXPECT_EQ(reply->at("archives"), Json::array({made}));
  // A conversation stopped by the batch's cancel is not counted as failed; only its item event and
  // the cancelled flag tell of it.
  EXPECT_EQ(reply->at("failed"), Json::array());
  EXPECT_EQ(reply->at("cancelled"), true);
  EXPECT_THAT(entries_of(output.path()), ElementsAre("Parlivo — Léa.zip"));
  const auto told = items();
  // Positions 0, 1 and 2 each have a final outcome; position 3 was never started and gets no
  // event. The assertion also guards the index below.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[2], (Json{{"position", 2}, {"error", "Création annulée."}}));
}

TEST_F(ExportBatchCommand, ACancelOfOneConversationStopsItAloneAndTheBatchGoesOn) {
  on_event = [this](std::string_view name, const Json& payload) {
    if (name == "export-progress" && payload.at("position") == 2) {
      dispatcher.dispatch("cancel_export", {{"exportId", "lot-2"}},
                          [](const commands::CommandOutcome&) {});
    }
  };
  const auto reply = call("export_conversations", batch());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Cancelled by its own id, the conversation does count as failed, while the batch is not marked
  // as cancelled and goes on to position 3, which gives "Léa (2).zip".
  EXPECT_EQ(reply->at("failed"), Json::array({{{"position", 2}, {"error", "Création annulée."}}}));
  EXPECT_EQ(reply->at("cancelled"), false);
  EXPECT_THAT(entries_of(output.path()), ElementsAre("Parlivo — Léa (2).zip", "Parlivo — Léa.zip"));
}

TEST_F(ExportBatchCommand, AnExportAskedMeanwhileTakesItsTurnAfterTheConversationUnderWay) {
  std::promise<commands::CommandOutcome> alone;
  auto alone_answer = alone.get_future();
  bool asked = false;
  on_event = [&](std::string_view name, const Json& payload) {
    // One conversation sends several reports, and a second request would set the promise twice,
    // which throws. Testing asked first also keeps at away from the events of the single export,
    // whatever they hold.
    if (!asked && name == "export-progress" && payload.at("position") == 0) {
      asked = true;
      dispatcher.dispatch(
          "export_conversation",
          {{"conversationId", "3"},
           {"conversationName", "Seule"},
           {"selfName", "Moi"},
           {"outputDirectory", output.path().string()}},
          [&alone](commands::CommandOutcome outcome) { alone.set_value(std::move(outcome)); });
    }
  };
  const auto reply = call("export_conversations", batch());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The batch gives way after position 0 and replies at once with the first position it did not
  // start, so 1 to 3 are left out and only one zip is listed.
  EXPECT_EQ(reply->at("notStartedFrom"), 1);
  EXPECT_EQ(reply->at("archives"), Json::array({output.path().string() + "/Parlivo — Léa.zip"}));
  // The batch's reply does not mean that the single export is done; its own answer must be awaited
  // before the folder is listed.
  const auto single = alone_answer.get();
  ASSERT_TRUE(single.has_value()) << single.error();
  EXPECT_THAT(entries_of(output.path()), ElementsAre("Parlivo — Léa.zip", "Parlivo — Seule.zip"));
}

TEST_F(ExportBatchCommand, RejectsAListThatIsNotOneOfConversations) {
  const std::string invalid =
      "Argument invalide pour la commande export_conversations : conversations doit être une "
      "liste de conversations";
  // A null stands for a missing argument: the loop removes the key instead of sending null. An
  // empty list is refused as well, while an object without a name gets the message about the
  // missing field.
  const std::pair<Json, std::string> cases[] = {
      {nullptr, invalid},
      {Json::array(), invalid},
      {Json::array({"1"}), invalid},
      {Json::array({{{"conversationId", "1"}}}),
       "Argument manquant pour la commande export_conversations : conversationName"},
  };
  for (const auto& [conversations, error] : cases) {
    Json args = batch();
    if (conversations.is_null()) {
      args.erase("conversations");
    } else {
      args["conversations"] = conversations;
    }
    const auto reply = call("export_conversations", args);
    ASSERT_FALSE(reply.has_value()) << conversations;
    EXPECT_EQ(reply.error(), error) << conversations;
  }
  // The arguments are checked before anything is written: after all the refused calls the folder
  // is still empty.
  EXPECT_THAT(entries_of(output.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace parlivo::exports
