#include "core/commands/application_commands.hpp"

namespace parlivo {

void register_application_commands(CommandDispatcher& dispatcher,
                                   const ApplicationServices& services) {
  (void)dispatcher;
  (void)services;
}

}  // namespace parlivo
