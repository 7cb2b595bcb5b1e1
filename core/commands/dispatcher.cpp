#include "core/commands/dispatcher.hpp"

#include <thread>
#include <utility>

namespace parlivo {

void CommandDispatcher::add(std::string name, CommandThread thread, Body body) {
  commands_.insert_or_assign(std::move(name), Command{thread, std::move(body)});
}

bool CommandDispatcher::has(std::string_view name) const { return commands_.contains(name); }

Json unknown_command_message(std::string_view name) {
  return "Commande inconnue : " + std::string(name);
}

std::expected<std::string, Json> string_argument(const Json& args, std::string_view command,
                                                 std::string_view key) {
  const auto found = args.find(key);
  if (found == args.end()) {
    return std::unexpected(Json("Argument manquant pour la commande " + std::string(command) +
                                " : " + std::string(key)));
  }
  if (!found->is_string()) {
    return std::unexpected(Json("Argument invalide pour la commande " + std::string(command) +
                                " : " + std::string(key) + " doit être une chaîne"));
  }
  return found->get<std::string>();
}

void CommandDispatcher::dispatch(std::string_view name, const Json& args, Reply reply) const {
  const auto found = commands_.find(name);
  if (found == commands_.end()) {
    reply(std::unexpected(unknown_command_message(name)));
    return;
  }
  if (!args.is_object()) {
    reply(std::unexpected(
        Json("Arguments invalides pour la commande " + std::string(name) + " : objet attendu")));
    return;
  }
  const Command& command = found->second;
  switch (command.thread) {
    case CommandThread::caller:
      reply(command.body(args));
      return;
    case CommandThread::task:
      // The task may wait without limit (a permission prompt), so it never joins the caller;
      // a process that quits meanwhile simply ends it.
      std::thread([body = command.body, args, reply = std::move(reply)] {
        reply(body(args));
      }).detach();
      return;
  }
}

}  // namespace parlivo
