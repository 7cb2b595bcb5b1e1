#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/commands/dispatcher.hpp"
#include "core/contacts/contacts_layer.hpp"

namespace parlivo::commands {

/// Work the user asked for and waits on, declared to the system while it lasts; it ends when this
/// goes away, on whichever thread that happens.
class SystemActivity {
 public:
  virtual ~SystemActivity() = default;
};

/// What the commands need from the platform they run on, handed in by the caller (the window or
/// the command harness) so that the same registration serves both.
struct ApplicationServices {
  /// The address book; without one, titles stay as read and access cannot be requested.
  std::shared_ptr<contacts::ContactsLayer> contacts;
  /// Hands an event to the page (name without prefix, JSON payload). It is called from the
  /// export thread and from an unlocking's own thread, so a window marshals it to its own
  /// thread; without it (the command harness) events are not sent.
  std::function<void(std::string_view name, const Json& payload)> events;
  /// Shows the system's settings where the user grants the access that reading Messages needs;
  /// false when they could not be shown. Called off the window's thread, which it may not hold.
  /// Without it, the command answers its failure sentence.
  std::function<bool()> open_access_settings;
  /// Declares user-initiated work to the system with a reason the user may read (macOS: an
  /// activity that keeps App Nap from slowing an export whose window is hidden or covered).
  /// Called on the dispatching thread as an export arrives; the activity it gives ends with the
  /// export's reply. Without it, nothing is declared.
  std::function<std::unique_ptr<SystemActivity>(std::string_view reason)> begin_activity;
};

/// What the caller keeps of the registration.
struct ApplicationCommands {
  /// Cancels every export asked for and not yet ended: the running one stops at its next check
  /// and the waiting ones never start. The window calls it as the application quits or its
  /// window closes, before the dispatcher goes, so that going away never waits for an export.
  std::function<void()> cancel_all_exports;
};

/// Registers the application's commands: list_conversations, list_sources, add_source,
/// unlock_source, cancel_unlock, lock_source, contacts_access_granted, request_contacts_access,
/// open_messages_access_settings, describe_conversation, export_conversation and cancel_export.
/// Only cancel_export, cancel_unlock and lock_source run on the dispatching thread; every other
/// command may wait on the database, the contacts, a disk or another program, so it runs on a
/// thread of its own or on the export thread.
ApplicationCommands register_application_commands(CommandDispatcher& dispatcher,
                                                  const ApplicationServices& services);

}  // namespace parlivo::commands
