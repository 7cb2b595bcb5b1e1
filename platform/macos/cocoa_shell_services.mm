#include "platform/macos/cocoa_shell_services.hpp"

#import <UserNotifications/UserNotifications.h>
#import <WebKit/WebKit.h>

#include <utility>

#include "platform/macos/ns_text.hpp"

namespace parlivo::cocoa {

namespace {

NSURL* folder_url(NSString* path) {
  return [NSURL fileURLWithPath:path isDirectory:YES];
}

/// Shows the panel as a sheet of `window`, or on its own when there is no window, and hands
/// the user's answer to `answered`.
void present_panel(NSSavePanel* panel, NSWindow* window, void (^answered)(NSModalResponse)) {
  if (window != nil) {
    [panel beginSheetModalForWindow:window completionHandler:answered];
  } else {
    answered([panel runModal]);
  }
}

/// The page's element at `rect` (CSS pixels from the top left) in the coordinates of its view,
/// which shows the page at its zoom and may count from the bottom.
NSRect view_rect(WKWebView* view, const shell::PageRect& rect) {
  const CGFloat zoom = view.pageZoom;
  NSRect area = NSMakeRect(rect.x * zoom, rect.y * zoom, rect.width * zoom, rect.height * zoom);
  if (!view.isFlipped) area.origin.y = NSHeight(view.bounds) - NSMaxY(area);
  return area;
}

/// The file of an absolute path the bridge checked.
NSURL* file_url(const std::string& path) {
  return [NSURL fileURLWithPath:ns_string(path) isDirectory:NO];
}

}  // namespace

void CocoaShellServices::pick_paths(
    const shell::OpenDialogOptions& options,
    std::function<void(std::optional<std::vector<std::string>>)> done) {
  NSOpenPanel* panel = [NSOpenPanel openPanel];
  panel.title = ns_string(options.title);
  // Panels show no title bar since macOS 11: the message line is where the user reads it.
  panel.message = ns_string(options.title);
  panel.canChooseDirectories = options.directory;
  panel.canChooseFiles = !options.directory;
  panel.canCreateDirectories = YES;
  panel.allowsMultipleSelection = options.multiple;
  if (options.default_path && !options.default_path->empty()) {
    panel.directoryURL = folder_url(ns_string(*options.default_path));
  }
  present_panel(panel, window_, ^(NSModalResponse response) {
    if (response != NSModalResponseOK) {
      done(std::nullopt);
      return;
    }
    std::vector<std::string> paths;
    for (NSURL* url in panel.URLs) paths.push_back(utf8(url.path));
    done(std::move(paths));
  });
}

void CocoaShellServices::pick_save_path(const shell::SaveDialogOptions& options,
                                        std::function<void(std::optional<std::string>)> done) {
  NSSavePanel* panel = [NSSavePanel savePanel];
  panel.title = ns_string(options.title);
  panel.message = ns_string(options.title);
  panel.canCreateDirectories = YES;
  if (options.default_path && !options.default_path->empty()) {
    // A folder opens the panel there; any other path names the file to propose in its folder.
    NSString* path = ns_string(*options.default_path);
    BOOL is_folder = NO;
    if ([NSFileManager.defaultManager fileExistsAtPath:path isDirectory:&is_folder] && is_folder) {
      panel.directoryURL = folder_url(path);
    } else {
      NSString* folder = path.stringByDeletingLastPathComponent;
      if (folder.length > 0) panel.directoryURL = folder_url(folder);
      panel.nameFieldStringValue = path.lastPathComponent;
    }
  }
  present_panel(panel, window_, ^(NSModalResponse response) {
    if (response != NSModalResponseOK || panel.URL == nil) {
      done(std::nullopt);
      return;
    }
    done(utf8(panel.URL.path));
  });
}

void CocoaShellServices::show_message(const std::string& title, const std::string& message,
                                      std::function<void()> done) {
  NSAlert* alert = [[NSAlert alloc] init];
  alert.messageText = ns_string(title);
  alert.informativeText = ns_string(message);
  [alert addButtonWithTitle:@"OK"];
  NSWindow* window = window_;
  if (window != nil) {
    [alert beginSheetModalForWindow:window
                  completionHandler:^(NSModalResponse) {
                    done();
                  }];
  } else {
    [alert runModal];
    done();
  }
}

void CocoaShellServices::reveal_items(std::span<const std::string> paths,
                                      std::function<void(std::expected<void, std::string>)> done) {
  NSMutableArray<NSURL*>* urls = [NSMutableArray arrayWithCapacity:paths.size()];
  for (const std::string& path : paths) [urls addObject:[NSURL fileURLWithPath:ns_string(path)]];
  // One Finder window per folder, each with its items selected.
  [NSWorkspace.sharedWorkspace activateFileViewerSelectingURLs:urls];
  done(std::expected<void, std::string>{});
}

std::expected<void, std::string> CocoaShellServices::open_url(const std::string& url) {
  NSURL* target = [NSURL URLWithString:ns_string(url)];
  if (target == nil) {
    return std::unexpected(std::string("Impossible d’ouvrir l’adresse : elle est mal formée"));
  }
  if (![NSWorkspace.sharedWorkspace openURL:target]) {
    return std::unexpected(
        std::string("Impossible d’ouvrir l’adresse : aucune application ne l’accepte"));
  }
  return {};
}

std::expected<void, std::string> CocoaShellServices::share_item(const std::string& path,
                                                                const shell::PageRect& anchor) {
  NSWindow* window = window_;
  WKWebView* view = [window.contentView isKindOfClass:WKWebView.class]
                        ? static_cast<WKWebView*>(window.contentView)
                        : nil;
  if (view == nil) return std::unexpected(std::string("Aucune fenêtre où montrer le partage"));
  share_picker_ = [[NSSharingServicePicker alloc] initWithItems:@[ file_url(path) ]];
  [share_picker_ showRelativeToRect:view_rect(view, anchor)
                             ofView:view
                      preferredEdge:view.isFlipped ? NSRectEdgeMaxY : NSRectEdgeMinY];
  return {};
}

std::expected<void, std::string> CocoaShellServices::arm_item_drag(const std::string& path,
                                                                   const shell::PageRect& area) {
  NSWindow* window = window_;
  NSView* content = window.contentView;
  if (![content isKindOfClass:WKWebView.class] ||
      ![content conformsToProtocol:@protocol(PLVFileDragging)]) {
    return std::unexpected(std::string("Aucune vue d’où faire glisser le fichier"));
  }
  [static_cast<id<PLVFileDragging>>(content)
      armFileDrag:file_url(path)
         fromArea:view_rect(static_cast<WKWebView*>(content), area)];
  return {};
}

void CocoaShellServices::notify_unless_in_front(const std::string& title, const std::string& body) {
  NSWindow* window = window_;
  if (NSApp.active && window != nil && window.keyWindow && !window.miniaturized) return;
  UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
  content.title = ns_string(title);
  content.body = ns_string(body);
  UNNotificationRequest* request =
      [UNNotificationRequest requestWithIdentifier:NSUUID.UUID.UUIDString
                                           content:content
                                           trigger:nil];
  UNUserNotificationCenter* center = UNUserNotificationCenter.currentNotificationCenter;
  // Asked once by the system, at the first notification; later answers come at once.
  [center requestAuthorizationWithOptions:UNAuthorizationOptionAlert
                        completionHandler:^(BOOL granted, NSError*) {
                          if (granted)
                            [center addNotificationRequest:request withCompletionHandler:nil];
                        }];
}

}  // namespace parlivo::cocoa
