#pragma once

namespace parlivo {

/// Runs the application with its `main` window until the user closes it or quits, and returns
/// the process exit status. Each platform's shell implements it (gtk_shell.cpp, cocoa_shell.mm)
/// over the application composed in app/; call it on the main thread.
int run_application_shell();

}  // namespace parlivo
