#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/commands/dispatcher.hpp"
#include "core/contacts/contacts_layer.hpp"

namespace parlivo {

/// What the commands need from the platform they run on, handed in by the caller (the window or
/// the command harness) so that the same registration serves both.
struct ApplicationServices {
  /// The address book; without one, titles stay as read and access cannot be requested.
  std::shared_ptr<contacts::ContactsLayer> contacts;
  /// Hands an event to the page (name without prefix, JSON payload). It is called from the
  /// export thread, so a window marshals it to its own thread; without it (the command harness)
  /// events are not sent.
  std::function<void(std::string_view name, const Json& payload)> events;
};

/// Registers the application's commands: list_conversations, request_contacts_access,
/// open_messages_access_settings, export_conversation and cancel_export.
void register_application_commands(CommandDispatcher& dispatcher,
                                   const ApplicationServices& services);

}  // namespace parlivo
