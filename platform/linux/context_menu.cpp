#include "platform/linux/context_menu.hpp"

#include <vector>

namespace parlivo::gtk {

namespace {

enum class Keep {
  no,
  as_is,       ///< an item whose label is the page's own text (a spelling guess)
  relabelled,  ///< an item made again here, for its label in this process's language
};

Keep what_to_keep(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return Keep::relabelled;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return Keep::as_is;
    // The input method and Unicode control character submenus are dropped: their labels
    // only ever come in English, and neither has a place on the Mac this window stands for.
    default:
      return Keep::no;
  }
}

/// The item to show for `item`: the same one, or one made again for its stock action, enabled
/// as the original was. The page's process labels its items in the C locale whatever the
/// user's language; the items made here take this process's, French where the system is.
WebKitContextMenuItem* shown_item(WebKitContextMenuItem* item, Keep keep) {
  if (keep == Keep::as_is) return WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item));
  WebKitContextMenuItem* again = webkit_context_menu_item_new_from_stock_action(
      webkit_context_menu_item_get_stock_action(item));
  GAction* original = webkit_context_menu_item_get_gaction(item);
  GAction* made = webkit_context_menu_item_get_gaction(again);
  if (original != nullptr && G_IS_SIMPLE_ACTION(made)) {
    g_simple_action_set_enabled(G_SIMPLE_ACTION(made), g_action_get_enabled(original));
  }
  return WEBKIT_CONTEXT_MENU_ITEM(g_object_ref_sink(again));
}

}  // namespace

bool keep_text_editing_items(WebKitContextMenu* menu) {
  // Each kept item holds a reference of ours; nullptr stands for a separator, kept only
  // between two kept items.
  std::vector<WebKitContextMenuItem*> kept;
  bool separator_pending = false;
  for (GList* link = webkit_context_menu_get_items(menu); link != nullptr; link = link->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(link->data);
    if (webkit_context_menu_item_is_separator(item)) {
      separator_pending = !kept.empty();
      continue;
    }
    const Keep keep = what_to_keep(webkit_context_menu_item_get_stock_action(item));
    if (keep == Keep::no) continue;
    if (separator_pending) kept.push_back(nullptr);
    separator_pending = false;
    kept.push_back(shown_item(item, keep));
  }
  webkit_context_menu_remove_all(menu);
  for (WebKitContextMenuItem* item : kept) {
    if (item == nullptr) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    } else {
      webkit_context_menu_append(menu, item);
      g_object_unref(item);
    }
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace parlivo::gtk
