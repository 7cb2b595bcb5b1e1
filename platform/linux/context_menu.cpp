#include "platform/linux/context_menu.hpp"

#include <vector>

namespace parlivo::gtk {

namespace {

bool is_text_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool keep_text_editing_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> unwanted;
  bool after_item = false;  // a separator is kept only between two kept items
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* link = webkit_context_menu_get_items(menu); link != nullptr; link = link->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(link->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_item || pending_separator != nullptr) {
        unwanted.push_back(item);
      } else {
        pending_separator = item;
      }
    } else if (is_text_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      after_item = true;
      pending_separator = nullptr;
    } else {
      unwanted.push_back(item);
    }
  }
  if (pending_separator != nullptr) unwanted.push_back(pending_separator);
  // Removed once the walk is over: removing an item changes the list being walked.
  for (WebKitContextMenuItem* item : unwanted) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace parlivo::gtk
