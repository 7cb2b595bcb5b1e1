#include "core/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>

namespace parlivo {
namespace {

CommandOutcome dispatch_and_wait(const CommandDispatcher& dispatcher, std::string_view name,
                                 const Json& args) {
  std::promise<CommandOutcome> settled;
  auto future = settled.get_future();
  dispatcher.dispatch(name, args, [&](CommandOutcome outcome) { settled.set_value(outcome); });
  return future.get();
}

TEST(Dispatcher, MatchesNamesExactlyAndRejectsOthersWithoutRunningABody) {
  CommandDispatcher dispatcher;
  int runs = 0;
  dispatcher.add("list_conversations", CommandThread::caller, [&](const Json&) -> CommandOutcome {
    ++runs;
    return Json::array();
  });
  EXPECT_EQ(dispatch_and_wait(dispatcher, "list_conversations", Json::object()), Json::array());
  for (const char* name : {"List_Conversations", "list_conversations ", "", "unknown"}) {
    const auto outcome = dispatch_and_wait(dispatcher, name, Json::object());
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_TRUE(outcome.error().is_string());
  }
  EXPECT_FALSE(dispatch_and_wait(dispatcher, "list_conversations", Json::array()).has_value());
  EXPECT_EQ(runs, 1);
}

TEST(Dispatcher, CallerCommandsAnswerBeforeDispatchReturnsAndTasksAnswerLater) {
  CommandDispatcher dispatcher;
  std::promise<void> release;
  auto released = release.get_future().share();
  dispatcher.add("now", CommandThread::caller, [](const Json&) -> CommandOutcome { return 1; });
  dispatcher.add("later", CommandThread::task, [released](const Json&) -> CommandOutcome {
    released.wait();
    return nullptr;
  });

  bool answered_now = false;
  dispatcher.dispatch("now", Json::object(), [&](CommandOutcome) { answered_now = true; });
  EXPECT_TRUE(answered_now);

  std::promise<CommandOutcome> later;
  auto later_future = later.get_future();
  dispatcher.dispatch("later", Json::object(), [&](CommandOutcome o) { later.set_value(o); });
  EXPECT_EQ(later_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(later_future.get(), Json(nullptr));
}

TEST(StringArgument, RequiresAPresentJsonString) {
  const Json args = {{"conversationId", "12"}, {"selfName", ""}, {"outputDirectory", 3}};
  EXPECT_EQ(string_argument(args, "export_conversation", "conversationId"), "12");
  EXPECT_EQ(string_argument(args, "export_conversation", "selfName"), "");
  EXPECT_FALSE(string_argument(args, "export_conversation", "outputDirectory").has_value());
  EXPECT_FALSE(string_argument(args, "export_conversation", "conversationName").has_value());
}

}  // namespace
}  // namespace parlivo
