#include "core/commands/application_commands.hpp"

#include <memory>
#include <utility>

#include "core/contacts/contacts.hpp"

namespace parlivo {

namespace {

/// The permission prompt may stay open for as long as the user likes, so the request waits on a
/// blocking thread of its own, never on the window's thread. Without a contacts layer there is
/// nothing to ask.
CommandOutcome request_contacts_access(std::shared_ptr<contacts::ContactsLayer> contacts_layer) {
  if (contacts_layer) {
    const auto granted = contacts::request_access_on_blocking_thread(std::move(contacts_layer));
    if (granted) return Json(nullptr);
    if (granted.error() == contacts::AccessRequestFailure::not_granted) {
      return std::unexpected(Json("L’accès aux contacts n’a pas été autorisé."));
    }
  }
  return std::unexpected(Json("Impossible de demander l’accès aux contacts."));
}

}  // namespace

void register_application_commands(CommandDispatcher& dispatcher,
                                   const ApplicationServices& services) {
  dispatcher.add("request_contacts_access", CommandThread::task,
                 [contacts_layer = services.contacts](const Json&) {
                   return request_contacts_access(contacts_layer);
                 });
}

}  // namespace parlivo
