#pragma once

// Objective-C++ only: included by the .mm files of the macOS shell.

#import <AppKit/AppKit.h>

#include "core/shell/bridge.hpp"

namespace parlivo::cocoa {

/// The shell services on macOS: open and save panels and alerts as sheets of the application
/// window, the Finder to reveal files, and the system's default handlers for URLs.
class CocoaShellServices : public shell::ShellServices {
 public:
  /// `window` carries the sheets; it is not retained.
  explicit CocoaShellServices(NSWindow* window) : window_(window) {}

  void pick_paths(const shell::OpenDialogOptions& options,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void pick_save_path(const shell::SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) override;
  void show_message(const std::string& title, const std::string& message,
                    std::function<void()> done) override;
  void reveal_items(std::span<const std::string> paths,
                    std::function<void(std::expected<void, std::string>)> done) override;
  std::expected<void, std::string> open_url(const std::string& url) override;

 private:
  __weak NSWindow* window_;
};

}  // namespace parlivo::cocoa
