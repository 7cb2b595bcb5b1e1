#pragma once

namespace parlivo {

/// Runs the application with its `main` window until the user closes it, and returns the
/// process exit status. Each platform's shell implements it.
int run_application_shell();

}  // namespace parlivo
