#pragma once

#include "core/contacts/contacts_layer.hpp"

namespace parlivo::contacts {

/// The window's question for access to the contacts: a modal GTK dialog over the application's
/// window, shown on GTK's main thread whatever thread asks. "Autoriser" and "Refuser" answer;
/// closing the dialog leaves the question unanswered, so it is asked again next time.
ConsentPrompt gtk_contacts_consent_prompt();

}  // namespace parlivo::contacts
