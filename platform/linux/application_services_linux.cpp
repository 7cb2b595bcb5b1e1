#include <string>
#include <utility>

#include "core/common/system.hpp"
#include "core/store/access_settings.hpp"
#include "platform/application_services.hpp"
#include "platform/linux/contacts_linux.hpp"

namespace parlivo {

commands::ApplicationServices platform_application_services(
    contacts::ConsentPrompt contacts_consent_prompt) {
  commands::ApplicationServices services;
  if (auto address_book = contacts::user_address_book_location()) {
    services.contacts = contacts::make_address_book_contacts_layer(
        std::move(*address_book), contacts::user_phone_region(),
        std::move(contacts_consent_prompt));
  }
  // The desktop's opener, waited for: the address is a Mac's, so what it does with it is the
  // desktop's affair, and only its exit status is judged.
  services.open_access_settings = [] {
    const std::string full_disk_access_page[] = {std::string(store::kFullDiskAccessPane)};
    return sys::run_program("xdg-open", full_disk_access_page).has_value();
  };
  return services;
}

}  // namespace parlivo
