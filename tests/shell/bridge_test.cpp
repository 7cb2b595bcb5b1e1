#include "core/shell/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <tuple>

namespace parlivo::shell {
namespace {

using ::testing::ElementsAre;

/// Records what the page asked of the shell and answers with preset values.
class FakeShellServices : public ShellServices {
 public:
  std::vector<OpenDialogOptions> open_requests;
  std::optional<std::vector<std::string>> picked;
  std::vector<std::vector<std::string>> revealed;
  std::vector<std::string> opened_urls;
  int save_requests = 0;
  int messages = 0;

  void pick_paths(const OpenDialogOptions& options,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override {
    open_requests.push_back(options);
    done(picked);
  }
  void pick_save_path(const SaveDialogOptions&,
                      std::function<void(std::optional<std::string>)> done) override {
    ++save_requests;
    done(std::nullopt);
  }
  void show_message(const std::string&, const std::string&, std::function<void()> done) override {
    ++messages;
    done();
  }
  void reveal_items(std::span<const std::string> paths,
                    std::function<void(std::expected<void, std::string>)> done) override {
    revealed.emplace_back(paths.begin(), paths.end());
    done({});
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened_urls.push_back(url);
    return {};
  }
  std::expected<void, std::string> share_item(const std::string& path,
                                              const PageRect& anchor) override {
    shared.emplace_back(path, anchor.x, anchor.y, anchor.width, anchor.height);
    return {};
  }
  void notify_unless_in_front(const std::string& title, const std::string& body) override {
    notified.emplace_back(title, body);
  }
  std::vector<std::tuple<std::string, double, double, double, double>> shared;
  std::vector<std::pair<std::string, std::string>> notified;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    commands.add("list_conversations", commands::CommandThread::caller, [this](const Json& args) {
      ++command_runs;
      last_args = args;
      return commands::CommandOutcome(
          Json::array({{{"id", "1"}, {"title", "Léa"}, {"is_group", false}}}));
    });
  }

  /// Posts one message as the page would and returns the decoded reply.
  Json post(const Json& message, std::string_view label = kMainWindowLabel) {
    return post_text(message.dump(), label);
  }
  Json post_text(std::string_view text, std::string_view label = kMainWindowLabel) {
    Bridge bridge(commands, services, std::string(label));
    std::optional<std::string> reply;
    bridge.handle_message(text, [&](std::string answer) {
      EXPECT_FALSE(reply.has_value()) << "answered twice";
      reply = std::move(answer);
    });
    EXPECT_TRUE(reply.has_value()) << "not answered";
    return Json::parse(reply.value_or("null"));
  }
  static bool is_rejection(const Json& reply) {
    return reply.size() == 1 && reply.contains("error") && reply["error"].is_string();
  }

  commands::CommandDispatcher commands;
  FakeShellServices services;
  int command_runs = 0;
  Json last_args;
};

TEST(ParseBridgeMessage, AcceptsCommandWithObjectArgsAndRejectsOtherShapes) {
  const auto call = parse_bridge_message(R"({"command":"export_conversation","args":{"a":"b"}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command, "export_conversation");
  EXPECT_EQ(call->args, Json({{"a", "b"}}));

  const auto without_args = parse_bridge_message(R"({"command":"list_conversations"})");
  ASSERT_TRUE(without_args.has_value());
  EXPECT_EQ(without_args->args, Json::object());

  for (const char* text : {"", "not json", "[]", "\"list_conversations\"", "{}",
                           R"({"command":3,"args":{}})", R"({"command":"x","args":[]})",
                           R"({"command":"x","args":"{}"})", R"({"command":"x"} trailing)"}) {
    const auto rejected = parse_bridge_message(text);
    ASSERT_FALSE(rejected.has_value()) << text;
    EXPECT_TRUE(rejected.error().is_string()) << text;
  }
}

TEST(EncodeReply, WrapsResultOrErrorAndSurvivesBytesThatAreNotUtf8) {
  EXPECT_EQ(encode_reply(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(encode_reply(Json::array({{{"id", "2,1"}, {"title", "Léa"}}})),
            R"({"ok":[{"id":"2,1","title":"Léa"}]})");
  EXPECT_EQ(encode_reply(std::unexpected(Json("Impossible de lire cette conversation."))),
            R"({"error":"Impossible de lire cette conversation."})");
  const Json decoded = Json::parse(encode_reply(Json("/tmp/\xff.zip")));
  EXPECT_EQ(decoded["ok"], "/tmp/\xEF\xBF\xBD.zip");
}

TEST(EncodeReply, WrapsAResultWrittenAsTextAsItIs) {
  EXPECT_EQ(encode_text_reply(R"([{"id":"2,1"}])"), R"({"ok":[{"id":"2,1"}]})");
  EXPECT_EQ(encode_text_reply(std::unexpected(Json("Impossible de lire Messages."))),
            R"({"error":"Impossible de lire Messages."})");
}

TEST_F(BridgeTest, ACommandWritingItsResultAsTextIsAnsweredWithThatText) {
  commands.add_text(
      "written", commands::CommandThread::caller,
      [](const Json&) -> commands::TextOutcome { return R"([{"id":"1","title":"Léa"}])"; });
  EXPECT_EQ(post({{"command", "written"}}), Json({{"ok", {{{"id", "1"}, {"title", "Léa"}}}}}));
}

TEST(PageEventScript, DispatchesTheNamedEventWithThePayloadAsAsciiLiterals) {
  EXPECT_EQ(
      page_event_script("export-missing", Json{{"count", 3}}),
      R"(window.dispatchEvent(new CustomEvent("parlivo:export-missing", {detail: {"count":3}}));)");
  // Quotes, a line separator and non-ASCII text stay inside the string literal, escaped.
  const std::string script = page_event_script("export-progress", Json("\"}));alert(1);//\u2028é"));
  EXPECT_EQ(script, R"(window.dispatchEvent(new CustomEvent("parlivo:export-progress", {detail: )"
                    R"("\"}));alert(1);//\u2028\u00e9"}));)");
}

TEST(Grants, AdmitOnlyTheListedServicesForTheMainWindow) {
  for (const char* service : {"app:name", "app:version", "dialog:open", "dialog:message",
                              "dialog:save", "opener:reveal_item_in_dir", "opener:open_url",
                              "opener:share_item", "opener:drag_item", "app:notify"}) {
    EXPECT_TRUE(is_granted("main", service)) << service;
    EXPECT_FALSE(is_granted("other", service)) << service;
  }
  for (const char* service : {"fs:read_file", "shell:execute", "opener:open_path",
                              "dialog:", "list_conversations", "Dialog:open"}) {
    EXPECT_FALSE(is_granted("main", service)) << service;
  }
}

TEST(AppUri, OnlyTheApplicationRootCounts) {
  EXPECT_TRUE(is_app_uri("parlivo://app/"));
  EXPECT_TRUE(is_app_uri("parlivo://app/index.html"));
  for (const char* uri : {"parlivo://app", "parlivo://app.example/", "parlivo://app@evil/",
                          "https://parlivo://app/", "about:blank", "file:///index.html"}) {
    EXPECT_FALSE(is_app_uri(uri)) << uri;
  }
}

TEST(OpenableUrl, OnlyWebMailAndTelephoneSchemes) {
  for (const char* url :
       {"http://example.org", "HTTPS://example.org/a", "mailto:a@b.fr", "tel:+33123456789"}) {
    EXPECT_TRUE(is_openable_url(url)) << url;
  }
  for (const char* url : {"", "example.org", "file:///etc/passwd", "javascript:alert(1)",
                          "x-apple.systempreferences:com.apple.preference.security",
                          "parlivo://app/", "smb://server/share", "https"}) {
    EXPECT_FALSE(is_openable_url(url)) << url;
  }
}

TEST_F(BridgeTest, ApplicationCommandsNeedNoGrantAndGetTheirArgs) {
  const Json reply = post({{"command", "list_conversations"}, {"args", {{"extra", 1}}}});
  EXPECT_EQ(reply, Json({{"ok", {{{"id", "1"}, {"title", "Léa"}, {"is_group", false}}}}}));
  EXPECT_EQ(last_args, Json({{"extra", 1}}));
  // Grants bind shell services only: even a window with no grants reaches the commands.
  EXPECT_TRUE(
      post({{"command", "list_conversations"}, {"args", Json::object()}}, "other").contains("ok"));
  EXPECT_EQ(command_runs, 2);
}

TEST_F(BridgeTest, UnknownNamesAndUnreadableMessagesAreRejectedWithoutRunningAnything) {
  for (const Json& message : {Json({{"command", "List_conversations"}, {"args", Json::object()}}),
                              Json({{"command", "delete_everything"}}),
                              Json({{"command", "fs:read_file"}, {"args", {{"path", "/"}}}}),
                              Json({{"command", "dialog:open"}, {"args", Json::array()}})}) {
    EXPECT_TRUE(is_rejection(post(message))) << message;
  }
  EXPECT_TRUE(is_rejection(post_text("{")));
  EXPECT_EQ(command_runs, 0);
  EXPECT_TRUE(services.open_requests.empty());
}

/// A message for list_conversations whose `extra` argument holds `levels` nested arrays.
std::string message_nested(std::size_t levels) {
  return R"({"command":"list_conversations","args":{"extra":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}}";
}

TEST_F(BridgeTest, MessagesNestedDeeperThanTheLimitAreRefusedAsTheyAreRead) {
  // The message object and its args take two levels: 62 arrays fill the limit exactly.
  EXPECT_TRUE(post_text(message_nested(commands::kMaxJsonDepth - 2)).contains("ok"));
  EXPECT_EQ(command_runs, 1);
  for (const std::size_t levels :
       {std::size_t{commands::kMaxJsonDepth - 1}, std::size_t{100'000}}) {
    EXPECT_EQ(post_text(message_nested(levels)),
              Json({{"error", commands::too_deeply_nested_message()}}))
        << levels;
  }
  EXPECT_EQ(command_runs, 1);
}

TEST_F(BridgeTest, ServicesOfAWindowWithoutGrantsAreRefused) {
  const Json reply = post(
      {{"command", "opener:reveal_item_in_dir"}, {"args", {{"paths", {"/tmp/a.zip"}}}}}, "other");
  EXPECT_TRUE(is_rejection(reply));
  EXPECT_TRUE(services.revealed.empty());
}

TEST_F(BridgeTest, FolderPickerGetsThePageOptionsAndAnswersOnePathOrNull) {
  const Json options = {{"title", "Choisir où enregistrer le ZIP d’export"},
                        {"directory", true},
                        {"multiple", false},
                        {"defaultPath", "/home/léa/Exports"}};
  services.picked = std::vector<std::string>{"/home/léa/Documents"};
  EXPECT_EQ(post({{"command", "dialog:open"}, {"args", {{"options", options}}}}),
            Json({{"ok", "/home/léa/Documents"}}));
  ASSERT_EQ(services.open_requests.size(), 1u);
  const OpenDialogOptions& seen = services.open_requests.front();
  EXPECT_EQ(seen.title, "Choisir où enregistrer le ZIP d’export");
  EXPECT_TRUE(seen.directory);
  EXPECT_FALSE(seen.multiple);
  EXPECT_EQ(seen.default_path, "/home/léa/Exports");

  services.picked.reset();
  EXPECT_EQ(post({{"command", "dialog:open"}, {"args", {{"options", {{"directory", true}}}}}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(services.open_requests.back().default_path, std::nullopt);

  services.picked = std::vector<std::string>{"/a", "/b"};
  EXPECT_EQ(post({{"command", "dialog:open"}, {"args", {{"options", {{"multiple", true}}}}}}),
            Json({{"ok", {"/a", "/b"}}}));
}

TEST_F(BridgeTest, MistypedServiceArgumentsAreRejectedBeforeAnyDialog) {
  for (const Json& args : {Json({{"options", "folder"}}), Json({{"options", {{"title", 3}}}}),
                           Json({{"options", {{"directory", "true"}}}}),
                           Json({{"options", {{"defaultPath", Json::array()}}}})}) {
    EXPECT_TRUE(is_rejection(post({{"command", "dialog:open"}, {"args", args}}))) << args;
  }
  EXPECT_TRUE(is_rejection(post({{"command", "dialog:message"}, {"args", Json::object()}})));
  EXPECT_TRUE(services.open_requests.empty());
  EXPECT_EQ(services.messages, 0);
}

TEST_F(BridgeTest, RevealTakesAListOfAbsolutePaths) {
  EXPECT_EQ(post({{"command", "opener:reveal_item_in_dir"},
                  {"args", {{"paths", {"/home/léa/Parlivo — Léa.zip"}}}}}),
            Json({{"ok", nullptr}}));
  EXPECT_THAT(services.revealed, ElementsAre(ElementsAre("/home/léa/Parlivo — Léa.zip")));
  for (const Json& args :
       {Json::object(), Json({{"paths", "/tmp/a.zip"}}), Json({{"paths", Json::array()}}),
        Json({{"paths", {"relative.zip"}}}), Json({{"paths", {"/tmp/a.zip", 3}}})}) {
    EXPECT_TRUE(is_rejection(post({{"command", "opener:reveal_item_in_dir"}, {"args", args}})))
        << args;
  }
  EXPECT_EQ(services.revealed.size(), 1u);
}

TEST_F(BridgeTest, ShareAndDragTakeOneAbsolutePathAndWhereTheElementIs) {
  const Json rect = {{"x", 10.5}, {"y", 20}, {"width", 90}, {"height", 24}};
  EXPECT_EQ(post({{"command", "opener:share_item"},
                  {"args", {{"path", "/Users/léa/Parlivo — Léa.zip"}, {"rect", rect}}}}),
            Json({{"ok", nullptr}}));
  EXPECT_THAT(services.shared,
              ElementsAre(std::tuple{"/Users/léa/Parlivo — Léa.zip", 10.5, 20.0, 90.0, 24.0}));
  for (const Json& args :
       {Json::object(), Json({{"path", "relatif.zip"}, {"rect", rect}}), Json({{"path", "/a.zip"}}),
        Json({{"path", "/a.zip"}, {"rect", {{"x", 1}}}}),
        Json({{"path", "/a.zip"}, {"rect", {{"x", 1}, {"y", 1}, {"width", -1}, {"height", 1}}}}),
        Json(
            {{"path", "/a.zip"}, {"rect", {{"x", "1"}, {"y", 1}, {"width", 1}, {"height", 1}}}})}) {
    EXPECT_TRUE(is_rejection(post({{"command", "opener:share_item"}, {"args", args}}))) << args;
  }
  EXPECT_EQ(services.shared.size(), 1u);
  // A shell that cannot start a drag says so; the page then offers none.
  EXPECT_TRUE(is_rejection(
      post({{"command", "opener:drag_item"}, {"args", {{"path", "/a.zip"}, {"rect", rect}}}})));
}

TEST_F(BridgeTest, NotifyHandsTheTitleAndBodyToTheShell) {
  EXPECT_EQ(post({{"command", "app:notify"},
                  {"args", {{"title", "Le ZIP est prêt."}, {"body", "Parlivo — Léa.zip"}}}}),
            Json({{"ok", nullptr}}));
  EXPECT_TRUE(is_rejection(post({{"command", "app:notify"}, {"args", {{"body", "x"}}}})));
  EXPECT_THAT(services.notified, ElementsAre(std::pair<std::string, std::string>{
                                     "Le ZIP est prêt.", "Parlivo — Léa.zip"}));
}

TEST_F(BridgeTest, OpenUrlHandsOnlyAllowedSchemesToTheSystem) {
  EXPECT_EQ(post({{"command", "opener:open_url"}, {"args", {{"url", "https://example.org"}}}}),
            Json({{"ok", nullptr}}));
  for (const Json& args : {Json({{"url", "file:///etc/passwd"}}), Json::object(),
                           Json({{"url", "javascript:alert(1)"}})}) {
    EXPECT_TRUE(is_rejection(post({{"command", "opener:open_url"}, {"args", args}}))) << args;
  }
  EXPECT_THAT(services.opened_urls, ElementsAre("https://example.org"));
}

TEST_F(BridgeTest, AppServicesAnswerNameAndVersion) {
  EXPECT_EQ(post({{"command", "app:name"}}), Json({{"ok", "Parlivo"}}));
  EXPECT_EQ(post({{"command", "app:version"}}), Json({{"ok", "0.1.8"}}));
}

}  // namespace
}  // namespace parlivo::shell
