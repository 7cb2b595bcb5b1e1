#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/commands/application_commands.hpp"
#include "core/contacts/contacts.hpp"
#include "core/contacts/one_value_channel.hpp"
#include "tests/contacts/fake_contacts_layer.hpp"

namespace parlivo::contacts {
namespace {

using commands::Json;

using testing::FakeContactsLayer;

TEST(OneValueChannel, DeliversTheValueSentFromAnotherThread) {
  auto [sender, receiver] = OneValueChannel<bool>::open();
  std::jthread sending([sender = std::move(sender)]() mutable { std::move(sender).send(true); });
  EXPECT_EQ(std::move(receiver).receive(), true);
}

TEST(OneValueChannel, ASenderDroppedUnusedEndsTheWaitWithNothing) {
  auto [sender, receiver] = OneValueChannel<bool>::open();
  std::jthread dropping([sender = std::move(sender)] {});
  EXPECT_EQ(std::move(receiver).receive(), std::nullopt);
}

TEST(RequestAccess, GrantedStatusesAnswerAtOnceWithoutAStore) {
  for (const auto status : {AuthorizationStatus::authorized, AuthorizationStatus::limited}) {
    FakeContactsLayer layer;
    layer.status = status;
    EXPECT_TRUE(request_access(layer).has_value());
    EXPECT_EQ(layer.stores_created, 0);
  }
}

TEST(RequestAccess, EveryOtherStatusSendsTheRequestAndTakesItsAnswer) {
  for (const auto status : {AuthorizationStatus::not_determined, AuthorizationStatus::restricted,
                            AuthorizationStatus::denied}) {
    for (const bool granted : {true, false}) {
      FakeContactsLayer layer;
      layer.status = status;
      int requests = 0;
      layer.on_request_access = [&](AccessCompletion& completion) {
        ++requests;
        completion(granted);
      };
      EXPECT_EQ(request_access(layer).has_value(), granted) << static_cast<int>(status);
      EXPECT_EQ(requests, 1);
      EXPECT_EQ(layer.stores_created, 1);
    }
  }
}

TEST(RequestAccess, WaitsForAnAnswerGivenLaterOnAnotherThread) {
  FakeContactsLayer layer;
  std::jthread answering;
  layer.on_request_access = [&answering](AccessCompletion& completion) {
    answering = std::jthread([completion = std::move(completion)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      completion(true);
    });
  };
  EXPECT_TRUE(request_access(layer).has_value());
}

TEST(RequestAccess, ACompletionDroppedUncalledIsARefusal) {
  FakeContactsLayer layer;
  std::jthread dropping;
  layer.on_request_access = [&dropping](AccessCompletion& completion) {
    dropping = std::jthread([completion = std::move(completion)] {});
  };
  EXPECT_FALSE(request_access(layer).has_value());
}

TEST(RequestAccessOnBlockingThread, AsksFromAThreadOfItsOwn) {
  auto layer = std::make_shared<FakeContactsLayer>();
  std::thread::id asking_thread;
  layer->on_request_access = [&asking_thread](AccessCompletion& completion) {
    asking_thread = std::this_thread::get_id();
    completion(true);
  };
  EXPECT_TRUE(request_access_on_blocking_thread(layer).has_value());
  EXPECT_NE(asking_thread, std::thread::id());
  EXPECT_NE(asking_thread, std::this_thread::get_id());
}

/// Runs request_contacts_access through the dispatcher as the page would.
class RequestContactsAccessCommand : public ::testing::Test {
 protected:
  std::future<commands::CommandOutcome> dispatch(
      std::shared_ptr<ContactsLayer> layer,
      const std::string& command = "request_contacts_access") {
    commands::CommandDispatcher dispatcher;
    commands::register_application_commands(
        dispatcher, commands::ApplicationServices{.contacts = std::move(layer),
                                                  .events = {},
                                                  .open_access_settings = {},
                                                  .begin_activity = {}});
    auto settled = std::make_shared<std::promise<commands::CommandOutcome>>();
    auto outcome = settled->get_future();
    dispatcher.dispatch(command, Json::object(), [settled](commands::CommandOutcome result) {
      settled->set_value(std::move(result));
    });
    return outcome;
  }

  static commands::CommandOutcome refused(const char* sentence) {
    return std::unexpected(Json(sentence));
  }
};

TEST_F(RequestContactsAccessCommand, AnswersNullOrTheRefusalSentence) {
  auto granting = std::make_shared<FakeContactsLayer>();
  granting->on_request_access = [](AccessCompletion& completion) { completion(true); };
  EXPECT_EQ(dispatch(granting).get(), commands::CommandOutcome(Json(nullptr)));

  auto denied = std::make_shared<FakeContactsLayer>();
  denied->status = AuthorizationStatus::denied;
  denied->on_request_access = [](AccessCompletion& completion) { completion(false); };
  EXPECT_EQ(dispatch(denied).get(), refused("L’accès aux contacts n’a pas été autorisé."));

  auto dropping = std::make_shared<FakeContactsLayer>();
  EXPECT_EQ(dispatch(dropping).get(), refused("L’accès aux contacts n’a pas été autorisé."));
}

TEST_F(RequestContactsAccessCommand, AJobThatDeliversNoResultCannotAsk) {
  auto failing = std::make_shared<FakeContactsLayer>();
  failing->on_request_access = [](AccessCompletion&) {
    throw std::runtime_error("the contacts service went away");
  };
  EXPECT_EQ(dispatch(failing).get(), refused("Impossible de demander l’accès aux contacts."));
  EXPECT_EQ(dispatch(nullptr).get(), refused("Impossible de demander l’accès aux contacts."));
}

TEST_F(RequestContactsAccessCommand, ReturnsBeforeTheUserHasAnswered) {
  auto layer = std::make_shared<FakeContactsLayer>();
  std::promise<AccessCompletion> pending;
  auto pending_future = pending.get_future();
  layer->on_request_access = [&pending](AccessCompletion& completion) {
    pending.set_value(std::move(completion));
  };

  auto outcome = dispatch(layer);
  // The prompt is "open": the command has not answered, yet dispatch has returned.
  AccessCompletion completion = pending_future.get();
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  completion(true);
  EXPECT_EQ(outcome.get(), commands::CommandOutcome(Json(nullptr)));
}

TEST_F(RequestContactsAccessCommand, TheStatusCommandAnswersGrantedForAuthorizedAndLimited) {
  const struct {
    AuthorizationStatus status;
    bool granted;
  } cases[] = {
      {AuthorizationStatus::not_determined, false}, {AuthorizationStatus::restricted, false},
      {AuthorizationStatus::denied, false},         {AuthorizationStatus::authorized, true},
      {AuthorizationStatus::limited, true},
  };
  for (const auto& c : cases) {
    auto layer = std::make_shared<FakeContactsLayer>();
    layer->status = c.status;
    bool asked = false;
    layer->on_request_access = [&asked](AccessCompletion&) { asked = true; };
    EXPECT_EQ(dispatch(layer, "contacts_access_granted").get(),
              commands::CommandOutcome(Json(c.granted)))
        << static_cast<int>(c.status);
    EXPECT_FALSE(asked);
  }
  EXPECT_EQ(dispatch(nullptr, "contacts_access_granted").get(),
            commands::CommandOutcome(Json(false)));
}

}  // namespace
}  // namespace parlivo::contacts
