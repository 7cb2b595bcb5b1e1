#include "core/common/system.hpp"

namespace parlivo::sys {

const char* url_opener_program() { return "xdg-open"; }

}  // namespace parlivo::sys
