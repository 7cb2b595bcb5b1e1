#pragma once

// Objective-C++ only: included by the .mm files of the macOS shell.

#import <AppKit/AppKit.h>

#include "core/shell/bridge.hpp"

/// The page's view, which can drag a file out of the window from the press under way.
@protocol PLVFileDragging
/// The next drag of the press under way, if it began inside `area` (in the view's coordinates),
/// takes `file` out of the window; the press's end forgets it.
- (void)armFileDrag:(NSURL*)file fromArea:(NSRect)area;
@end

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
  /// The system's share picker (AirDrop, Mail, Messages…) under the page's element.
  std::expected<void, std::string> share_item(const std::string& path,
                                              const shell::PageRect& anchor) override;
  /// Hands the file to the page's view for the drag of the press under way.
  std::expected<void, std::string> arm_item_drag(const std::string& path,
                                                 const shell::PageRect& area) override;
  /// A notification of the system while the application is not active or its window is not
  /// the key one (behind others, minimised); the first one asks the user's permission.
  void notify_unless_in_front(const std::string& title, const std::string& body) override;

 private:
  __weak NSWindow* window_;
  // Kept while it shows; the next share replaces it.
  NSSharingServicePicker* share_picker_ = nil;
};

}  // namespace parlivo::cocoa
