#include "core/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parlivo::commands {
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

TextOutcome dispatch_text_and_wait(const CommandDispatcher& dispatcher, std::string_view name,
                                   const Json& args) {
  std::promise<TextOutcome> settled;
  auto future = settled.get_future();
  dispatcher.dispatch_text(name, args, [&](TextOutcome outcome) { settled.set_value(outcome); });
  return future.get();
}

TEST(Dispatcher, GivesEachResultAsTextOrAsValueWhicheverWayItsCommandWritesIt) {
  CommandDispatcher dispatcher;
  dispatcher.add_text("written", CommandThread::caller,
                      [](const Json&) -> TextOutcome { return R"([{"id":"2,1","b":true}])"; });
  dispatcher.add_text("written_later", CommandThread::task,
                      [](const Json&) -> TextOutcome { return R"("tâche")"; });
  dispatcher.add_text("written_error", CommandThread::caller, [](const Json&) -> TextOutcome {
    return std::unexpected(Json("Impossible de lire Messages."));
  });
  dispatcher.add("valued", CommandThread::caller,
                 [](const Json&) -> CommandOutcome { return Json::array({"/tmp/\xff.zip", 3}); });

  // The command's own text as it is, its value read back; a value written as every reply is.
  EXPECT_EQ(dispatch_text_and_wait(dispatcher, "written", Json::object()),
            R"([{"id":"2,1","b":true}])");
  const auto read_back = dispatch_and_wait(dispatcher, "written", Json::object());
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(*read_back, Json::array({{{"id", "2,1"}, {"b", true}}}));
  EXPECT_EQ(read_back->front().begin().key(), "id");
  EXPECT_EQ(dispatch_text_and_wait(dispatcher, "written_later", Json::object()), R"("tâche")");
  EXPECT_EQ(dispatch_and_wait(dispatcher, "written_later", Json::object()), Json("tâche"));
  EXPECT_EQ(dispatch_text_and_wait(dispatcher, "valued", Json::object()),
            "[\"/tmp/\xef\xbf\xbd.zip\",3]");

  // Errors stay values, and the bridge's own rejections are the same either way.
  const TextOutcome error = std::unexpected(Json("Impossible de lire Messages."));
  EXPECT_EQ(dispatch_text_and_wait(dispatcher, "written_error", Json::object()), error);
  EXPECT_EQ(dispatch_and_wait(dispatcher, "written_error", Json::object()),
            CommandOutcome(std::unexpected(error.error())));
  for (const auto& [name, args] :
       {std::pair{"unknown", Json::object()}, std::pair{"written", Json::array()}}) {
    const auto as_text = dispatch_text_and_wait(dispatcher, name, args);
    const auto as_value = dispatch_and_wait(dispatcher, name, args);
    ASSERT_FALSE(as_text.has_value()) << name;
    ASSERT_FALSE(as_value.has_value()) << name;
    EXPECT_EQ(as_text.error(), as_value.error()) << name;
  }
}

TEST(JsonWithinDepth, ReadsUpToTheLimitAndTellsTooDeepFromMalformed) {
  const auto nested = [](std::string_view open, std::string_view close, int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "1";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  const struct {
    std::string text;
    std::optional<JsonReadError> error;
  } cases[] = {
      {"{}", std::nullopt},
      {nested("[", "]", kMaxJsonDepth), std::nullopt},
      {nested(R"({"a":)", "}", kMaxJsonDepth), std::nullopt},
      {nested("[", "]", kMaxJsonDepth + 1), JsonReadError::too_deep},
      {nested(R"({"a":[)", "]}", kMaxJsonDepth / 2 + 1), JsonReadError::too_deep},
      {std::string(1'000'000, '['), JsonReadError::too_deep},
      {"{", JsonReadError::malformed},
      {"", JsonReadError::malformed},
      {"[1] 2", JsonReadError::malformed},
  };
  for (const auto& [text, error] : cases) {
    const auto read = parse_json_within_depth(text);
    const std::string shown = text.substr(0, 40);
    if (error) {
      ASSERT_FALSE(read.has_value()) << shown;
      EXPECT_EQ(read.error(), *error) << shown;
    } else {
      ASSERT_TRUE(read.has_value()) << shown;
      EXPECT_EQ(*read, Json::parse(text)) << shown;
    }
  }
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

TEST(Dispatcher, ExportQueueRunsOneAtATimeInArrivalOrderOffTheCallersThread) {
  CommandDispatcher dispatcher;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ran_on_caller{false};
  dispatcher.add("export", CommandThread::export_queue, [&](const Json& args) -> CommandOutcome {
    if (running.fetch_add(1) != 0) overlapped = true;
    if (std::this_thread::get_id() == caller) ran_on_caller = true;
    if (args.at("n") == 0) released.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    running.fetch_sub(1);
    return args.at("n");
  });

  std::mutex order_mutex;
  std::vector<int> answered;
  std::promise<void> all_answered;
  constexpr int kExports = 5;
  for (int n = 0; n < kExports; ++n) {
    dispatcher.dispatch("export", Json{{"n", n}}, [&](CommandOutcome outcome) {
      const std::lock_guard lock(order_mutex);
      answered.push_back(outcome->get<int>());
      if (answered.size() == kExports) all_answered.set_value();
    });
  }
  // Every dispatch returned while the first export is still held.
  {
    const std::lock_guard lock(order_mutex);
    EXPECT_TRUE(answered.empty());
  }
  release.set_value();
  all_answered.get_future().wait();
  EXPECT_EQ(answered, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(ran_on_caller);
}

TEST(Dispatcher, GoingAwayDropsWaitingExportsAndWaitsForTheRunningOne) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> first_finished{false};
  std::thread releaser;
  {
    CommandDispatcher dispatcher;
    dispatcher.add("export", CommandThread::export_queue, [&](const Json&) -> CommandOutcome {
      if (runs.fetch_add(1) == 0) {
        started.set_value();
        released.wait();
        first_finished = true;
      }
      return nullptr;
    });
    dispatcher.dispatch("export", Json::object(), [](CommandOutcome) {});
    dispatcher.dispatch("export", Json::object(), [](CommandOutcome) {});
    started.get_future().wait();
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_TRUE(first_finished);
  EXPECT_EQ(runs, 1);
}

TEST(StringArgument, RequiresAPresentJsonString) {
  const Json args = {{"conversationId", "12"}, {"selfName", ""}, {"outputDirectory", 3}};
  EXPECT_EQ(string_argument(args, "export_conversation", "conversationId"), "12");
  EXPECT_EQ(string_argument(args, "export_conversation", "selfName"), "");
  EXPECT_FALSE(string_argument(args, "export_conversation", "outputDirectory").has_value());
  EXPECT_FALSE(string_argument(args, "export_conversation", "conversationName").has_value());
}

}  // namespace
}  // namespace parlivo::commands
