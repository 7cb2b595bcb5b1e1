#pragma once

#include "core/commands/application_commands.hpp"

namespace parlivo {

/// The services of the platform this build runs on (contacts layer, system tools, …).
/// `contacts_consent_prompt` is the window's question for access to the contacts, used where the
/// system has no permission prompt of its own (Linux); without it (the command harness) access
/// is refused. The window passes `gtk_contacts_consent_prompt()` on Linux.
commands::ApplicationServices platform_application_services(
    contacts::ConsentPrompt contacts_consent_prompt = nullptr);

}  // namespace parlivo
