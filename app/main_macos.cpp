// Parlivo.app: the application window on macOS.
#include "platform/macos/cocoa_shell.hpp"

int main() {
  return parlivo::cocoa::run_application();
}
