#pragma once

/// The macOS window shell: AppKit application, the `main` window and its WebKit view.
namespace parlivo::cocoa {

/// Runs the application: opens the `main` window, serves the embedded page and answers the
/// bridge until the window is closed or the user quits. Call it on the main thread.
int run_application();

}  // namespace parlivo::cocoa
