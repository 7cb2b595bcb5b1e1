// parlivo-invoke: runs one command through the same dispatcher as the window and prints one line
// of JSON, {"ok":RESULT} or {"error":VALUE}. A developer and test tool. With --session, it reads
// one command a line ({"command": …, "args": {…}}) and answers each with one line, in one
// process, so that what a command leaves in memory (an unlocked backup) serves the next ones.
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/application.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitCommandError = 1;
constexpr int kExitUsage = 2;

int usage(const char* message) {
  std::cerr << "parlivo-invoke: " << message << "\n"
            << "usage: parlivo-invoke COMMAND [ARGS_JSON | -]\n"
            << "       parlivo-invoke --session\n"
            << "  -  reads ARGS_JSON from the standard input (for arguments longer than one\n"
            << "     command-line argument may be)\n";
  return kExitUsage;
}

/// Written around the value rather than wrapped in a new object, which would copy the whole of
/// it (a listing of thousands of conversations) before printing.
void print_outcome(const parlivo::commands::CommandOutcome& outcome) {
  std::cout << (outcome ? R"({"ok":)" : R"({"error":)")
            << (outcome ? *outcome : outcome.error())
                   .dump(-1, ' ', false, parlivo::commands::Json::error_handler_t::replace)
            << "}" << std::endl;
}

/// The same line for a result the command wrote as JSON text itself.
void print_text_outcome(const parlivo::commands::TextOutcome& outcome) {
  if (!outcome) return print_outcome(std::unexpected(outcome.error()));
  std::cout << R"({"ok":)" << *outcome << "}" << std::endl;
}

parlivo::commands::CommandOutcome run(parlivo::commands::CommandDispatcher& dispatcher,
                                      const std::string& command, parlivo::commands::Json args) {
  std::promise<parlivo::commands::CommandOutcome> settled;
  auto outcome_future = settled.get_future();
  dispatcher.dispatch(command, std::move(args),
                      [&settled](parlivo::commands::CommandOutcome outcome) {
                        settled.set_value(std::move(outcome));
                      });
  return outcome_future.get();
}

/// One line in, one line out, until the input ends. A line that is not a command object is
/// answered as a command error, and the session goes on.
int run_session() {
  using parlivo::commands::Json;
  parlivo::Application application;
  bool every_one_ok = true;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    auto parsed = parlivo::commands::parse_json_within_depth(line);
    if (!parsed && parsed.error() == parlivo::commands::JsonReadError::too_deep) {
      print_outcome(std::unexpected(parlivo::commands::too_deeply_nested_message()));
      every_one_ok = false;
      continue;
    }
    const bool well_formed = parsed && parsed->is_object() && parsed->contains("command") &&
                             (*parsed)["command"].is_string() &&
                             (!parsed->contains("args") || (*parsed)["args"].is_object());
    if (!well_formed) {
      print_outcome(std::unexpected(Json("Commande invalide.")));
      every_one_ok = false;
      continue;
    }
    Json args = parsed->contains("args") ? std::move((*parsed)["args"]) : Json::object();
    const auto outcome =
        run(application.dispatcher(), (*parsed)["command"].get<std::string>(), std::move(args));
    print_outcome(outcome);
    every_one_ok = every_one_ok && outcome.has_value();
  }
  return every_one_ok ? kExitOk : kExitCommandError;
}

}  // namespace

int main(int argc, char** argv) {
  using parlivo::commands::Json;
  if (argc == 2 && std::string_view(argv[1]) == "--session") return run_session();
  if (argc < 2 || argc > 3) return usage("one command and at most one JSON object expected");
  const std::string command = argv[1];
  Json args = Json::object();
  if (argc == 3) {
    std::string text = argv[2];
    if (text == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    auto parsed = parlivo::commands::parse_json_within_depth(text);
    if (!parsed && parsed.error() == parlivo::commands::JsonReadError::too_deep) {
      // Refused as the window's bridge refuses it: a command error, not a usage error.
      print_outcome(std::unexpected(parlivo::commands::too_deeply_nested_message()));
      return kExitCommandError;
    }
    if (!parsed || !parsed->is_object()) return usage("ARGS_JSON must be a JSON object");
    args = std::move(*parsed);
  }

  parlivo::Application application;

  std::promise<parlivo::commands::TextOutcome> settled;
  auto outcome_future = settled.get_future();
  application.dispatcher().dispatch_text(command, std::move(args),
                                         [&settled](parlivo::commands::TextOutcome outcome) {
                                           settled.set_value(std::move(outcome));
                                         });
  const parlivo::commands::TextOutcome outcome = outcome_future.get();

  print_text_outcome(outcome);
  return outcome ? kExitOk : kExitCommandError;
}
