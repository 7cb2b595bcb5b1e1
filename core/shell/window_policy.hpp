#pragma once

#include <chrono>
#include <string_view>

/// What the window of every platform does alike; each shell maps it to its own toolkit.
namespace parlivo::shell {

/// The window's size when it first opens, and the smallest the page is laid out for.
inline constexpr int kInitialWindowWidth = 980;
inline constexpr int kInitialWindowHeight = 680;
inline constexpr int kMinimumWindowWidth = 760;
inline constexpr int kMinimumWindowHeight = 520;

/// The longest the window waits for its page before showing: a page that never finishes
/// loading must not keep the window from appearing at all.
inline constexpr std::chrono::milliseconds kLongestWaitForPage{3000};

/// The name under which the page posts its messages to the bridge
/// (`window.webkit.messageHandlers.parlivo`).
inline constexpr std::string_view kMessageHandlerName = "parlivo";

/// The page is our own and never needs anything from elsewhere: this policy keeps any injected
/// markup from loading remote content or running inline script.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

/// The answers to a message that reached the bridge from elsewhere than the application's own
/// page, or that is not text; neither runs anything.
inline constexpr std::string_view kUnknownPageRefusal = "Message refusé : page inconnue";
inline constexpr std::string_view kUnreadableMessageRefusal = "Message du pont illisible";

/// Written to the system's log when the page has died more often than its recovery budget
/// allows (see page_recovery.hpp).
inline constexpr std::string_view kPageGivenUpMessage =
    "Parlivo : la page s’est arrêtée trop souvent, elle n’est plus rechargée.";

}  // namespace parlivo::shell
