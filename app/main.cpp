// parlivo: the application window.
#include "platform/application_shell.hpp"

int main() {
  return parlivo::run_application_shell();
}
