#include "app/application.hpp"

#include <utility>

#include "platform/application_services.hpp"

namespace parlivo {

Application::Application(PageEvents page_events, contacts::ConsentPrompt contacts_consent_prompt) {
  commands::ApplicationServices services =
      platform_application_services(std::move(contacts_consent_prompt));
  services.events = std::move(page_events);
  commands_ = commands::register_application_commands(dispatcher_, services);
}

Application::~Application() {
  // Before the dispatcher goes: its destruction waits for the running export.
  commands_.cancel_all_exports();
}

}  // namespace parlivo
