#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/dispatcher.hpp"

namespace parlivo::shell {

/// The bridge carries the commands' JSON both ways.
using commands::Json;

/// The label of the application's only window; the grants are bound to it.
inline constexpr std::string_view kMainWindowLabel = "main";
/// The application's own URL scheme, and the root its page is served from.
inline constexpr std::string_view kAppScheme = "parlivo";
inline constexpr std::string_view kAppRootUri = "parlivo://app/";
inline constexpr std::string_view kApplicationName = "Parlivo";

/// The application's version as the page reads it ("0.1.8").
std::string_view application_version();

/// Whether a URI belongs to the application's own page (and may talk to the bridge).
bool is_app_uri(std::string_view uri);

/// Whether the opener service may hand this URL to the system: web, mail and telephone only.
bool is_openable_url(std::string_view url);

/// One call from the page: a command or shell-service name and its JSON object of arguments.
struct BridgeCall {
  std::string command;
  Json args;
};

/// Reads the text the page posts, `{"command": NAME, "args": {…}}`; absent args count as {}.
/// Anything else gives the bridge's own rejection message.
std::expected<BridgeCall, Json> parse_bridge_message(std::string_view text);

/// The text the page's promise resolves with: {"ok": RESULT} or {"error": VALUE}.
std::string encode_reply(const commands::CommandOutcome& outcome);

/// The same text for a result the command wrote as JSON text itself.
std::string encode_text_reply(const commands::TextOutcome& outcome);

/// The script that hands a native event to the page: it dispatches the DOM event
/// "parlivo:<name>" on `window` with `payload` as its detail. Both go in as JSON literals written
/// in ASCII, so no text they carry can end the literal or be read as script.
std::string page_event_script(std::string_view name, const Json& payload);

/// Whether the window with this label may call this shell service ("dialog:open", …).
bool is_granted(std::string_view window_label, std::string_view service);

/// Options of the dialog service's open call.
struct OpenDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
};

/// Options of the dialog service's save call.
struct SaveDialogOptions {
  std::string title;
  std::optional<std::string> default_path;
};

/// Where an element of the page is, in the page's CSS pixels from its top-left corner: what a
/// native control shown for it points at, or starts from.
struct PageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

/// The native services a window shell offers the page; each platform implements them with its
/// own dialogs and file manager. Callbacks are called once, on the shell's main thread.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  /// Shows an open dialog; answers the chosen paths, or nothing when the user cancels.
  virtual void pick_paths(const OpenDialogOptions& options,
                          std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  /// Shows a save dialog; answers the chosen path, or nothing when the user cancels.
  virtual void pick_save_path(const SaveDialogOptions& options,
                              std::function<void(std::optional<std::string>)> done) = 0;
  /// Shows a message box and answers when it is closed.
  virtual void show_message(const std::string& title, const std::string& message,
                            std::function<void()> done) = 0;
  /// Shows each item selected in the file manager; a failure is described in the error.
  virtual void reveal_items(std::span<const std::string> paths,
                            std::function<void(std::expected<void, std::string>)> done) = 0;
  /// Opens a URL already checked by is_openable_url with the system's default handler.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  /// Offers the system's ways of sending the file at `path` elsewhere, next to `anchor`. Only a
  /// system with a share picker has one; the others refuse.
  virtual std::expected<void, std::string> share_item(const std::string& path,
                                                      const PageRect& anchor) {
    (void)path;
    (void)anchor;
    return std::unexpected(std::string("Le partage n’est pas proposé sur ce système"));
  }
  /// Lets the press that has just begun in `area` drag the file at `path` out of the window
  /// (onto the file manager or the dock), once the pointer moves. Only a system whose views can
  /// start such a drag has it; the others refuse.
  virtual std::expected<void, std::string> arm_item_drag(const std::string& path,
                                                         const PageRect& area) {
    (void)path;
    (void)area;
    return std::unexpected(std::string("Le glisser-déposer n’est pas proposé sur ce système"));
  }
  /// Tells the user, with a notification of the system, that `title` (and `body`) happened,
  /// unless the window is in front, where the page says it already. Without notifications,
  /// nothing is shown.
  virtual void notify_unless_in_front(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
  }
};

/// Answers the page's messages: application commands go to the dispatcher without any grant;
/// names of the form "service:call" are shell services, admitted by the grants of the window.
class Bridge {
 public:
  using Reply = std::function<void(std::string reply_text)>;

  Bridge(const commands::CommandDispatcher& commands, ShellServices& services,
         std::string window_label);

  /// Answers one posted message through `reply` exactly once: at once for everything but task
  /// commands, whose reply comes later from their own thread.
  void handle_message(std::string_view text, Reply reply);

 private:
  using Settle = std::function<void(commands::CommandOutcome)>;
  void call_service(const BridgeCall& call, Settle settle);

  const commands::CommandDispatcher& commands_;
  ShellServices& services_;
  std::string window_label_;
};

}  // namespace parlivo::shell
