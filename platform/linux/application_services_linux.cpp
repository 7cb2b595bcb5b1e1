#include "platform/application_services.hpp"

#include <utility>

#include "platform/linux/contacts_linux.hpp"

namespace parlivo {

ApplicationServices platform_application_services(
    contacts::ConsentPrompt contacts_consent_prompt) {
  ApplicationServices services;
  if (auto address_book = contacts::user_address_book_location()) {
    services.contacts = contacts::make_address_book_contacts_layer(
        std::move(*address_book), contacts::user_phone_region(),
        std::move(contacts_consent_prompt));
  }
  return services;
}

}  // namespace parlivo
