// parlivo: the application window (Parlivo.app on macOS).
#include "platform/application_shell.hpp"

int main() {
  return parlivo::run_application_shell();
}
