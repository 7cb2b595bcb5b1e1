#pragma once

#include <memory>

#include "core/commands/dispatcher.hpp"
#include "core/contacts/contacts_layer.hpp"

namespace parlivo {

/// What the commands need from the platform they run on, handed in by the caller (the window or
/// the command harness) so that the same registration serves both.
struct ApplicationServices {
  /// The address book; without one, titles stay as read and access cannot be requested.
  std::shared_ptr<contacts::ContactsLayer> contacts;
};

/// Registers the application's four commands: list_conversations, request_contacts_access,
/// open_messages_access_settings and export_conversation.
void register_application_commands(CommandDispatcher& dispatcher,
                                   const ApplicationServices& services);

}  // namespace parlivo
