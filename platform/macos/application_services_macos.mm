#include "platform/application_services.hpp"

#include "platform/macos/contacts_macos.hpp"

namespace parlivo {

ApplicationServices platform_application_services(contacts::ConsentPrompt) {
  // The system asks for contacts access with its own prompt: no question of the window's.
  ApplicationServices services;
  services.contacts = contacts::make_contacts_framework_layer();
  return services;
}

}  // namespace parlivo
