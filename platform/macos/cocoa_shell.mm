#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/application.hpp"
#include "core/assets/assets.hpp"
#include "core/shell/bridge.hpp"
#include "core/shell/page_recovery.hpp"
#include "core/shell/page_zoom.hpp"
#include "core/shell/window_policy.hpp"
#include "platform/application_shell.hpp"
#include "platform/macos/cocoa_shell_services.hpp"
#include "platform/macos/ns_text.hpp"

namespace {

using parlivo::cocoa::ns_string;
using parlivo::cocoa::utf8;

bool is_app_url(NSURL* url) {
  return url != nil && parlivo::shell::is_app_uri(utf8(url.absoluteString));
}

/// Whether a frame's origin is the application's own page (scheme and host, no port).
bool is_app_origin(WKSecurityOrigin* origin) {
  return origin != nil && origin.port == 0 &&
         parlivo::shell::is_app_uri(utf8(origin.protocol) + "://" + utf8(origin.host) + "/");
}

NSString* refusal(std::string_view message) {
  return ns_string(parlivo::shell::encode_reply(std::unexpected(parlivo::commands::Json(message))));
}

}  // namespace

/// Serves the embedded page under the application's scheme; any other address is not found.
@interface PLVAssetSchemeHandler : NSObject <WKURLSchemeHandler>
@end

@implementation PLVAssetSchemeHandler

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  NSURL* url = task.request.URL;
  std::optional<parlivo::assets::Resource> resource;
  if (is_app_url(url)) resource = parlivo::assets::fetch_resource(utf8(url.path));
  NSInteger status = 404;
  NSDictionary<NSString*, NSString*>* headers = @{};
  if (resource) {
    status = 200;
    headers = @{
      @"Content-Type" : ns_string(resource->mime_type),
      @"Content-Length" : [NSString stringWithFormat:@"%zu", resource->bytes.size()],
      @"Content-Security-Policy" : ns_string(parlivo::shell::kContentSecurityPolicy),
    };
  }
  // Foundation builds no response for a request without an address: the task fails instead.
  NSHTTPURLResponse* response = url == nil ? nil
                                           : [[NSHTTPURLResponse alloc] initWithURL:url
                                                                         statusCode:status
                                                                        HTTPVersion:@"HTTP/1.1"
                                                                       headerFields:headers];
  if (response == nil) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                               code:NSURLErrorBadURL
                                           userInfo:nil]];
    return;
  }
  [task didReceiveResponse:response];
  if (resource) {
    [task didReceiveData:[NSData dataWithBytes:resource->bytes.data()
                                        length:resource->bytes.size()]];
  }
  [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
  // Every task is answered in full inside startURLSchemeTask: there is never one to stop.
}

@end

/// Hands the page's messages to the bridge and its answers back to the page.
@interface PLVBridgeMessageHandler : NSObject <WKScriptMessageHandlerWithReply>
- (instancetype)initWithBridge:(parlivo::shell::Bridge*)bridge;
@end

@implementation PLVBridgeMessageHandler {
  parlivo::shell::Bridge* _bridge;  // owned by the application delegate, which outlives the view
}

- (instancetype)initWithBridge:(parlivo::shell::Bridge*)bridge {
  if ((self = [super init])) _bridge = bridge;
  return self;
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable, NSString* _Nullable))replyHandler {
  // Only the application's own page, in the main frame, reaches native code; anything else
  // gets a refusal and runs nothing.
  if (!message.frameInfo.isMainFrame || !is_app_origin(message.frameInfo.securityOrigin)) {
    replyHandler(refusal(parlivo::shell::kUnknownPageRefusal), nil);
    return;
  }
  if (![message.body isKindOfClass:NSString.class]) {
    replyHandler(refusal(parlivo::shell::kUnreadableMessageRefusal), nil);
    return;
  }
  void (^reply)(id _Nullable, NSString* _Nullable) = [replyHandler copy];
  _bridge->handle_message(utf8(static_cast<NSString*>(message.body)), [reply](std::string text) {
    // Task and export commands answer from threads that have no autorelease pool of their own.
    @autoreleasepool {
      NSString* answer = ns_string(text);
      if (NSThread.isMainThread) {
        reply(answer, nil);
        return;
      }
      // WebKit is only touched on the main thread.
      dispatch_async(dispatch_get_main_queue(), ^{
        reply(answer, nil);
      });
    }
  });
}

@end

/// Keeps the view on the application's page: links, redirects and frames that lead elsewhere
/// are cancelled, and no page may open a window. A page whose process died is loaded afresh.
@interface PLVPageGuard : NSObject <WKNavigationDelegate, WKUIDelegate>
/// Run once, when the page has first loaded (or failed to): the window is shown then.
@property(nonatomic, copy) void (^onFirstLoad)(void);
@end

@implementation PLVPageGuard {
  parlivo::shell::PageRecoveryBudget _pageRecovery;
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  // A reload (Cmd+R, a script) would drop the page's state and the replies it waits for, an
  // export's among them; there is no history to go back or forward in.
  const bool leaves_page = action.navigationType == WKNavigationTypeReload ||
                           action.navigationType == WKNavigationTypeBackForward;
  decisionHandler(!leaves_page && is_app_url(action.request.URL) ? WKNavigationActionPolicyAllow
                                                                 : WKNavigationActionPolicyCancel);
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  [self firstLoadEnded];
}

- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)error {
  [self firstLoadEnded];
}

- (void)firstLoadEnded {
  void (^shown)(void) = self.onFirstLoad;
  self.onFirstLoad = nil;
  if (shown != nil) shown();
}

/// The page's process died (a crash, or memory exhausted), leaving the window blank: the page is
/// loaded again, unless it keeps dying, when loading it again would only loop.
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  if (!_pageRecovery.allow_reload()) {
    NSLog(@"%@", ns_string(parlivo::shell::kPageGivenUpMessage));
    return;
  }
  NSURL* root = [NSURL URLWithString:ns_string(parlivo::shell::kAppRootUri)];
  if (root != nil) [webView loadRequest:[NSURLRequest requestWithURL:root]];
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  return nil;
}

@end

/// The page's view. Its context menu keeps the text items (cut, copy, paste, look up, spelling)
/// and drops a browser's: back, forward, reload, and opening, downloading or sharing a link,
/// an image or a media file, and the inspector.
/// The source of a file dragged out of the window: the Finder and the Dock copy it.
@interface PLVFileDragSource : NSObject <NSDraggingSource>
@end

@implementation PLVFileDragSource

- (NSDragOperation)draggingSession:(NSDraggingSession*)session
    sourceOperationMaskForDraggingContext:(NSDraggingContext)context {
  return context == NSDraggingContextOutsideApplication ? NSDragOperationCopy : NSDragOperationNone;
}

@end

@interface PLVWebView : WKWebView <PLVFileDragging>
@end

@implementation PLVWebView {
  // Where the press under way began, in the view's coordinates.
  NSPoint _pressLocation;
  // The file the press may drag out, and the element it must have begun on; nil when none.
  NSURL* _armedFile;
  NSRect _armedArea;
  PLVFileDragSource* _dragSource;
}

// The page arms the drag as its element is pressed, while the press is under way: the drag
// itself starts here, from the view, since only a view can start a drag of a file.
- (void)armFileDrag:(NSURL*)file fromArea:(NSRect)area {
  _armedFile = file;
  _armedArea = area;
}

- (void)mouseDown:(NSEvent*)event {
  _pressLocation = [self convertPoint:event.locationInWindow fromView:nil];
  _armedFile = nil;
  [super mouseDown:event];
}

- (void)mouseDragged:(NSEvent*)event {
  NSURL* file = _armedFile;
  NSString* path = file.path;
  if (path == nil || !NSPointInRect(_pressLocation, _armedArea)) {
    [super mouseDragged:event];
    return;
  }
  _armedFile = nil;
  if (_dragSource == nil) _dragSource = [[PLVFileDragSource alloc] init];
  NSDraggingItem* item = [[NSDraggingItem alloc] initWithPasteboardWriter:file];
  constexpr CGFloat icon_size = 32;
  [item setDraggingFrame:NSMakeRect(_pressLocation.x - icon_size / 2,
                                    _pressLocation.y - icon_size / 2, icon_size, icon_size)
                contents:[NSWorkspace.sharedWorkspace iconForFile:path]];
  [self beginDraggingSessionWithItems:@[ item ] event:event source:_dragSource];
}

- (void)mouseUp:(NSEvent*)event {
  _armedFile = nil;
  [super mouseUp:event];
}

// The View menu's zoom items, sent to the page's view as the first responder.
- (void)zoomPageIn:(id)sender {
  [self stepPageZoom:parlivo::shell::PageZoomStep::in];
}

- (void)zoomPageOut:(id)sender {
  [self stepPageZoom:parlivo::shell::PageZoomStep::out];
}

- (void)zoomPageToActualSize:(id)sender {
  [self stepPageZoom:parlivo::shell::PageZoomStep::actual_size];
}

- (void)stepPageZoom:(parlivo::shell::PageZoomStep)step {
  self.pageZoom = parlivo::shell::next_page_zoom(self.pageZoom, step);
}

- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event {
  static NSSet<NSString*>* const browser_items = [NSSet setWithArray:@[
    @"WKMenuItemIdentifierGoBack", @"WKMenuItemIdentifierGoForward", @"WKMenuItemIdentifierReload",
    @"WKMenuItemIdentifierOpenLink", @"WKMenuItemIdentifierOpenLinkInNewWindow",
    @"WKMenuItemIdentifierOpenFrameInNewWindow", @"WKMenuItemIdentifierOpenImageInNewWindow",
    @"WKMenuItemIdentifierOpenMediaInNewWindow", @"WKMenuItemIdentifierDownloadImage",
    @"WKMenuItemIdentifierDownloadLinkedFile", @"WKMenuItemIdentifierDownloadMedia",
    @"WKMenuItemIdentifierCopyImage", @"WKMenuItemIdentifierCopyLink",
    @"WKMenuItemIdentifierCopyMediaLink", @"WKMenuItemIdentifierShareMenu",
    @"WKMenuItemIdentifierInspectElement"
  ]];
  for (NSMenuItem* item in [menu.itemArray copy]) {
    // The menu's own items (cut, copy, paste…) carry no identifier.
    NSString* identifier = item.identifier != nil ? item.identifier : @"";
    if ([browser_items containsObject:identifier]) [menu removeItem:item];
  }
  // Separators only between two items that remain.
  bool after_item = false;
  for (NSMenuItem* item in [menu.itemArray copy]) {
    if (!item.separatorItem) {
      after_item = true;
    } else if (!after_item) {
      [menu removeItem:item];
    } else {
      after_item = false;
    }
  }
  while (menu.numberOfItems > 0 && menu.itemArray.lastObject.separatorItem) {
    [menu removeItemAtIndex:menu.numberOfItems - 1];
  }
  [super willOpenMenu:menu withEvent:event];
  // Nothing left (the page's background, its plain text): no menu at all rather than an empty
  // one. The menu is about to be tracked; cancelling now ends that tracking before it shows.
  if (menu.numberOfItems == 0) [menu cancelTrackingWithoutAnimation];
}

@end

namespace {

NSMenu* add_submenu(NSMenu* bar, NSString* title) {
  NSMenuItem* holder = [bar addItemWithTitle:title action:nil keyEquivalent:@""];
  NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
  holder.submenu = menu;
  return menu;
}

/// An item sent to the first responder, so the focused field or the window answers it.
NSMenuItem* add_item(NSMenu* menu, NSString* title, SEL action, NSString* key,
                     NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
  NSMenuItem* item = [menu addItemWithTitle:title action:action keyEquivalent:key];
  item.keyEquivalentModifierMask = modifiers;
  return item;
}

/// The standard menu bar of a Mac application, in French. The Edit items give the page's text
/// fields their usual commands and shortcuts; the View items zoom the page with ⌘+, ⌘− and ⌘0.
NSMenu* make_main_menu() {
  NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];

  NSMenu* application = add_submenu(bar, @"Parlivo");
  add_item(application, @"À propos de Parlivo", @selector(orderFrontStandardAboutPanel:), @"");
  [application addItem:NSMenuItem.separatorItem];
  NSApp.servicesMenu = add_submenu(application, @"Services");
  [application addItem:NSMenuItem.separatorItem];
  add_item(application, @"Masquer Parlivo", @selector(hide:), @"h");
  add_item(application, @"Masquer les autres", @selector(hideOtherApplications:), @"h",
           NSEventModifierFlagCommand | NSEventModifierFlagOption);
  add_item(application, @"Tout afficher", @selector(unhideAllApplications:), @"");
  [application addItem:NSMenuItem.separatorItem];
  add_item(application, @"Quitter Parlivo", @selector(terminate:), @"q");

  NSMenu* file = add_submenu(bar, @"Fichier");
  add_item(file, @"Fermer la fenêtre", @selector(performClose:), @"w");

  NSMenu* edit = add_submenu(bar, @"Édition");
  add_item(edit, @"Annuler", @selector(undo:), @"z");
  add_item(edit, @"Rétablir", @selector(redo:), @"z",
           NSEventModifierFlagCommand | NSEventModifierFlagShift);
  [edit addItem:NSMenuItem.separatorItem];
  add_item(edit, @"Couper", @selector(cut:), @"x");
  add_item(edit, @"Copier", @selector(copy:), @"c");
  add_item(edit, @"Coller", @selector(paste:), @"v");
  add_item(edit, @"Tout sélectionner", @selector(selectAll:), @"a");

  NSMenu* view = add_submenu(bar, @"Présentation");
  add_item(view, @"Taille réelle", @selector(zoomPageToActualSize:), @"0");
  add_item(view, @"Agrandir", @selector(zoomPageIn:), @"+");
  // ⌘= as well, the same key without Shift on most keyboards, as in the Mac's web browser.
  NSMenuItem* zoom_in_unshifted = add_item(view, @"Agrandir", @selector(zoomPageIn:), @"=");
  zoom_in_unshifted.hidden = YES;
  zoom_in_unshifted.allowsKeyEquivalentWhenHidden = YES;
  add_item(view, @"Réduire", @selector(zoomPageOut:), @"-");
  [view addItem:NSMenuItem.separatorItem];
  add_item(view, @"Passer en plein écran", @selector(toggleFullScreen:), @"f",
           NSEventModifierFlagCommand | NSEventModifierFlagControl);

  NSMenu* window = add_submenu(bar, @"Fenêtre");
  add_item(window, @"Placer dans le Dock", @selector(performMiniaturize:), @"m");
  add_item(window, @"Réduire/agrandir", @selector(performZoom:), @"");
  [window addItem:NSMenuItem.separatorItem];
  add_item(window, @"Tout ramener au premier plan", @selector(arrangeInFront:), @"");
  NSApp.windowsMenu = window;

  NSApp.helpMenu = add_submenu(bar, @"Aide");
  return bar;
}

NSWindow* make_main_window() {
  const NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                  NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
  NSWindow* window =
      [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, parlivo::shell::kInitialWindowWidth,
                                                       parlivo::shell::kInitialWindowHeight)
                                  styleMask:style
                                    backing:NSBackingStoreBuffered
                                      defer:NO];
  window.title = ns_string(parlivo::shell::kApplicationName);
  window.contentMinSize =
      NSMakeSize(parlivo::shell::kMinimumWindowWidth, parlivo::shell::kMinimumWindowHeight);
  window.hasShadow = YES;
  // ARC owns the window: AppKit must not release it a second time when it closes.
  window.releasedWhenClosed = NO;
  window.tabbingMode = NSWindowTabbingModeDisallowed;
  return window;
}

/// The page's view. `delegate` keeps navigation on the page; the view holds it weakly.
WKWebView* make_web_view(parlivo::shell::Bridge& bridge, PLVPageGuard* delegate) {
  WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
  // The persistent store keeps the page's local storage (its export folder) between launches.
  configuration.websiteDataStore = WKWebsiteDataStore.defaultDataStore;
  [configuration setURLSchemeHandler:[[PLVAssetSchemeHandler alloc] init]
                        forURLScheme:ns_string(parlivo::shell::kAppScheme)];
  [configuration.userContentController
      addScriptMessageHandlerWithReply:[[PLVBridgeMessageHandler alloc] initWithBridge:&bridge]
                          contentWorld:WKContentWorld.pageWorld
                                  name:ns_string(parlivo::shell::kMessageHandlerName)];
  // The settings application was "Préférences Système" until macOS 13 renamed it: the page
  // names it as the user's own system does.
  if (NSProcessInfo.processInfo.operatingSystemVersion.majorVersion < 13) {
    [configuration.userContentController
        addUserScript:[[WKUserScript alloc]
                            initWithSource:@"window.parlivoSettingsApp = 'Préférences Système';"
                             injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                          forMainFrameOnly:YES]];
  }
  // The share picker and dragging the archive out are the Mac's: the page offers them here.
  [configuration.userContentController
      addUserScript:[[WKUserScript alloc] initWithSource:@"window.parlivoMacConventions = true;"
                                           injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                        forMainFrameOnly:YES]];

  WKWebView* view =
      [[PLVWebView alloc] initWithFrame:NSMakeRect(0, 0, parlivo::shell::kInitialWindowWidth,
                                                   parlivo::shell::kInitialWindowHeight)
                          configuration:configuration];
  // No pinch magnification (the View menu zooms the page and its layout follows), and no
  // swipe back to a page it never left.
  view.allowsMagnification = NO;
  view.allowsBackForwardNavigationGestures = NO;
  view.navigationDelegate = delegate;
  view.UIDelegate = delegate;
  return view;
}

}  // namespace

@interface PLVApplicationDelegate : NSObject <NSApplicationDelegate>
@end

@implementation PLVApplicationDelegate {
  // Held by pointer so that quitting can wait for a cancelled export to clean up.
  std::unique_ptr<parlivo::Application> _application;
  std::unique_ptr<parlivo::cocoa::CocoaShellServices> _services;
  std::unique_ptr<parlivo::shell::Bridge> _bridge;
  NSWindow* _window;
  __weak WKWebView* _webView;  // owned by the window
  PLVPageGuard* _pageGuard;    // the view's delegates are weak references: kept alive here
}

- (void)applicationWillFinishLaunching:(NSNotification*)notification {
  // A single window: no tab bar and no tab items in the Window menu.
  NSWindow.allowsAutomaticWindowTabbing = NO;
  NSApp.mainMenu = make_main_menu();
  // The system asks for contacts access with its own prompt: no question of the window's.
  __weak PLVApplicationDelegate* weak_self = self;
  _application = std::make_unique<parlivo::Application>(
      [weak_self](std::string_view name, const parlivo::commands::Json& payload) {
        // Called from the export thread, which has no autorelease pool of its own.
        @autoreleasepool {
          NSString* script = ns_string(parlivo::shell::page_event_script(name, payload));
          // WebKit is only touched on the main thread. The main queue runs blocks in order, so an
          // export's events reach the page before its reply.
          dispatch_async(dispatch_get_main_queue(), ^{
            [weak_self runPageEventScript:script];
          });
        }
      });
}

/// Hands a native event to the page, provided the view still shows the application's own page.
- (void)runPageEventScript:(NSString*)script {
  WKWebView* view = _webView;
  if (view == nil || !is_app_url(view.URL)) return;
  [view evaluateJavaScript:script completionHandler:nil];
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  // The process ends right after this returns (⌘Q, the window closed, logging out): the
  // application goes now, cancelling every export asked for and waiting for the running one.
  _bridge.reset();
  _application.reset();
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  _window = make_main_window();
  _services = std::make_unique<parlivo::cocoa::CocoaShellServices>(_window);
  _bridge = std::make_unique<parlivo::shell::Bridge>(_application->dispatcher(), *_services,
                                                     std::string(parlivo::shell::kMainWindowLabel));
  _pageGuard = [[PLVPageGuard alloc] init];

  WKWebView* view = make_web_view(*_bridge, _pageGuard);
  _window.contentView = view;
  _webView = view;
  // URLWithString: may answer nil; this constant address of ours always parses.
  NSURL* root = [NSURL URLWithString:ns_string(parlivo::shell::kAppRootUri)];
  if (root != nil) [view loadRequest:[NSURLRequest requestWithURL:root]];
  // No position is configured and the window is not centred: like a new document window, it
  // opens near the top left of the screen.
  const NSRect visible = NSScreen.mainScreen.visibleFrame;
  [_window cascadeTopLeftFromPoint:NSMakePoint(NSMinX(visible) + 20, NSMaxY(visible) - 20)];
  // The window appears with its first screen drawn rather than blank while the page loads: once
  // the page has loaded, or after a while in any case.
  __weak PLVApplicationDelegate* weak_self = self;
  _pageGuard.onFirstLoad = ^{
    [weak_self showWindow];
  };
  const auto longest_wait =
      std::chrono::duration_cast<std::chrono::nanoseconds>(parlivo::shell::kLongestWaitForPage);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, longest_wait.count()), dispatch_get_main_queue(),
                 ^{
                   [weak_self showWindow];
                 });
}

- (void)showWindow {
  if (_window.visible) return;
  _pageGuard.onFirstLoad = nil;
  [_window makeKeyAndOrderFront:nil];
  [NSApp activateIgnoringOtherApps:YES];
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  return YES;
}

- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)application {
  return YES;
}

@end

namespace parlivo {

int run_application_shell() {
  @autoreleasepool {
    NSApplication* application = NSApplication.sharedApplication;
    // Also a regular application (menu bar, Dock icon) when started outside its bundle.
    [application setActivationPolicy:NSApplicationActivationPolicyRegular];
    // The application holds its delegate weakly; this one must live as long as the run loop.
    PLVApplicationDelegate* delegate NS_VALID_UNTIL_END_OF_SCOPE =
        [[PLVApplicationDelegate alloc] init];
    application.delegate = delegate;
    [application run];
  }
  return 0;
}

}  // namespace parlivo
