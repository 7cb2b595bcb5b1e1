// The page's messages as the bridge reads them, whatever the text: every message is answered
// exactly once with {"ok": …} or {"error": …}; the four commands get their arguments as an object
// no deeper than the limit; a shell service is reached only with arguments it accepts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/commands/dispatcher.hpp"
#include "core/shell/bridge.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace shell = parlivo::shell;
using parlivo::commands::CommandDispatcher;
using parlivo::commands::CommandOutcome;
using parlivo::commands::Json;
using parlivo::fuzz::check;

/// Services that answer at once, as a user who cancels every dialog would.
class AnsweringServices final : public shell::ShellServices {
 public:
  void pick_paths(const shell::OpenDialogOptions&,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override {
    done(std::nullopt);
  }
  void pick_save_path(const shell::SaveDialogOptions&,
                      std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void show_message(const std::string&, const std::string&, std::function<void()> done) override {
    done();
  }
  void reveal_items(std::span<const std::string> paths,
                    std::function<void(std::expected<void, std::string>)> done) override {
    check(!paths.empty(), "a reveal without paths");
    for (const std::string& path : paths) check(path.starts_with('/'), "a relative path revealed");
    done({});
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    check(shell::is_openable_url(url), "a URL of a refused scheme was opened");
    return {};
  }
};

/// The application's four commands, answering at once on the caller's thread.
const CommandDispatcher& commands() {
  static CommandDispatcher dispatcher;
  static const bool registered = [] {
    for (const char* name : {"list_conversations", "request_contacts_access",
                             "open_messages_access_settings", "export_conversation"}) {
      dispatcher.add(name, parlivo::commands::CommandThread::caller,
                     [](const Json& args) -> CommandOutcome {
                       check(args.is_object(), "a command got arguments that are not an object");
                       check(parlivo::commands::parse_json_within_depth(
                                 args.dump(-1, ' ', false, Json::error_handler_t::replace))
                                 .has_value(),
                             "a command got arguments nested past the limit");
                       return Json(nullptr);
                     });
    }
    return true;
  }();
  static_cast<void>(registered);
  return dispatcher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AnsweringServices services;
  shell::Bridge bridge(commands(), services, std::string(shell::kMainWindowLabel));
  int answers = 0;
  std::string answer;
  bridge.handle_message(parlivo::fuzz::bytes_of(data, size), [&](std::string reply) {
    ++answers;
    answer = std::move(reply);
  });
  check(answers == 1, "a message was not answered exactly once");
  const Json reply = Json::parse(answer, nullptr, /*allow_exceptions=*/false);
  check(reply.is_object() && reply.size() == 1 && (reply.contains("ok") || reply.contains("error")),
        "a reply other than {\"ok\": …} or {\"error\": …}");
  return 0;
}
