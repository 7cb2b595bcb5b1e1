#pragma once

#include <webkit/webkit.h>

namespace parlivo::gtk {

/// Keeps the items of a page's context menu that edit or copy text (cut, copy, paste, select
/// all, emoji, spelling), with WebKit's labels in the user's language, and the separators
/// between them; drops a browser's items (back, forward, stop, reload, opening or downloading a
/// link or an image, inspecting) and those that only come in English (input methods, Unicode
/// control characters). Returns true when nothing is left to show.
bool keep_text_editing_items(WebKitContextMenu* menu);

}  // namespace parlivo::gtk
