#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string_view>

#include "core/shell/bridge.hpp"

namespace parlivo::gtk {

/// How the window shell is set up. The shipped application uses the defaults; the end-to-end
/// test build turns on automation and swaps in its own services.
struct ShellOptions {
  /// Lets WebKit's WebDriver drive the window (set only by the test build).
  bool automation = false;
  /// Builds the shell services for the window; by default the desktop's dialogs and opener.
  std::function<std::unique_ptr<shell::ShellServices>(GtkWindow*)> make_services;
  /// Called once the main webview exists, before it loads the page.
  std::function<void(WebKitWebView*)> on_web_view_created;
  /// Sees each event the commands send to the page, on the thread that sends it, before it is
  /// passed on (the test build slows exports down with it).
  std::function<void(std::string_view name, const commands::Json& payload)> on_page_event;
};

/// Runs the application: opens the `main` window, serves the embedded page and answers the
/// bridge until the window is closed. Returns the process exit status; when the shell cannot
/// start (no display), writes a diagnostic to standard error and returns non-zero.
int run_application(ShellOptions options = {});

}  // namespace parlivo::gtk
