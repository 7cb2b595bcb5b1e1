#include "platform/application_services.hpp"

namespace parlivo {

ApplicationServices platform_application_services() { return ApplicationServices{}; }

}  // namespace parlivo
