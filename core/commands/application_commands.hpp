#pragma once

#include "core/commands/dispatcher.hpp"

namespace parlivo {

/// What the commands need from the platform they run on, handed in by the caller (the window or
/// the command harness) so that the same registration serves both.
struct ApplicationServices {};

/// Registers the application's four commands: list_conversations, request_contacts_access,
/// open_messages_access_settings and export_conversation.
void register_application_commands(CommandDispatcher& dispatcher,
                                   const ApplicationServices& services);

}  // namespace parlivo
