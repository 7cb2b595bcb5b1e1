#pragma once

#include "core/commands/application_commands.hpp"

namespace parlivo {

/// The services of the platform this build runs on (contacts layer, system tools, …).
ApplicationServices platform_application_services();

}  // namespace parlivo
