#pragma once

#include <memory>

#include "core/contacts/contacts_layer.hpp"

namespace parlivo::contacts {

/// The macOS contacts layer, over the system's Contacts framework; the system shows its own
/// permission prompt, so no consent prompt is needed.
std::shared_ptr<ContactsLayer> make_contacts_framework_layer();

}  // namespace parlivo::contacts
