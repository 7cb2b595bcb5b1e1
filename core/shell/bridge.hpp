#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/dispatcher.hpp"

namespace parlivo::shell {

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
std::string encode_reply(const CommandOutcome& outcome);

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
};

/// Answers the page's messages: application commands go to the dispatcher without any grant;
/// names of the form "service:call" are shell services, admitted by the grants of the window.
class Bridge {
 public:
  using Reply = std::function<void(std::string reply_text)>;

  Bridge(const CommandDispatcher& commands, ShellServices& services, std::string window_label);

  /// Answers one posted message through `reply` exactly once: at once for everything but task
  /// commands, whose reply comes later from their own thread.
  void handle_message(std::string_view text, Reply reply);

 private:
  using Settle = std::function<void(CommandOutcome)>;
  void call_service(const BridgeCall& call, Settle settle);

  const CommandDispatcher& commands_;
  ShellServices& services_;
  std::string window_label_;
};

}  // namespace parlivo::shell
