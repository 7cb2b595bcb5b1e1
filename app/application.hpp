#pragma once

#include <functional>
#include <string_view>

#include "core/commands/application_commands.hpp"

namespace parlivo {

/// The application's commands on the services of the system it runs on, composed once for the
/// window of each platform and for the command harness.
class Application {
 public:
  using PageEvents = std::function<void(std::string_view name, const commands::Json& payload)>;

  /// `page_events` hands the commands' events to the window's page, from the export thread;
  /// `contacts_consent_prompt` is the window's question for access to the contacts, where the
  /// system has no prompt of its own. The command harness has neither: it sends no event, and
  /// contacts access is refused.
  explicit Application(PageEvents page_events = nullptr,
                       contacts::ConsentPrompt contacts_consent_prompt = nullptr);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  /// Going away, as the application quits or its window closes, cancels every export asked for:
  /// one still waiting never starts, and the running one stops at its next check and is waited
  /// for, taking its files with it instead of leaving them half written.
  ~Application();

  /// What the window's bridge and the harness hand the page's calls to.
  commands::CommandDispatcher& dispatcher() { return dispatcher_; }

 private:
  commands::CommandDispatcher dispatcher_;
  commands::ApplicationCommands commands_;
};

}  // namespace parlivo
