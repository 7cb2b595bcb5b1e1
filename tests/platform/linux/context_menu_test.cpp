#include "platform/linux/context_menu.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "platform/linux/glib_ptr.hpp"

namespace parlivo::gtk {
namespace {

constexpr WebKitContextMenuAction kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

/// A menu of stock items as WebKit builds them; kSeparator stands for a separator.
g_object_ptr<WebKitContextMenu> menu_of(std::initializer_list<WebKitContextMenuAction> actions) {
  auto menu = g_object_ptr<WebKitContextMenu>::adopt(webkit_context_menu_new());
  for (const WebKitContextMenuAction action : actions) {
    webkit_context_menu_append(
        menu.get(), action == kSeparator ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> actions;
  for (GList* link = webkit_context_menu_get_items(menu); link != nullptr; link = link->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(link->data);
    actions.push_back(webkit_context_menu_item_is_separator(item)
                          ? kSeparator
                          : webkit_context_menu_item_get_stock_action(item));
  }
  return actions;
}

TEST(ContextMenu, KeepsTheTextItemsAndTheSeparatorsBetweenThem) {
  const auto menu =
      menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator,
               WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator, kSeparator,
               WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
               WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, kSeparator,
               WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator,
               WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
  EXPECT_FALSE(keep_text_editing_items(menu.get()));
  EXPECT_EQ(actions_of(menu.get()),
            (std::vector{WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator,
                         WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                         WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator,
                         WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
}

bool enabled(WebKitContextMenuItem* item) {
  return g_action_get_enabled(webkit_context_menu_item_get_gaction(item));
}

WebKitContextMenuItem* item_at(WebKitContextMenu* menu, guint position) {
  return webkit_context_menu_get_item_at_position(menu, position);
}

TEST(ContextMenu, MakesTheItemsAgainAsTheyWereAndDropsThoseOnlyInEnglish) {
  const auto menu =
      menu_of({WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator,
               WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE});
  // Nothing selected: WebKit disables "Cut".
  g_simple_action_set_enabled(
      G_SIMPLE_ACTION(webkit_context_menu_item_get_gaction(item_at(menu.get(), 0))), false);
  WebKitContextMenuItem* const cut_before = item_at(menu.get(), 0);
  EXPECT_FALSE(keep_text_editing_items(menu.get()));
  EXPECT_EQ(actions_of(menu.get()),
            (std::vector{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_PASTE}));
  EXPECT_NE(item_at(menu.get(), 0), cut_before) << "the item was not made again";
  EXPECT_FALSE(enabled(item_at(menu.get(), 0)));
  EXPECT_TRUE(enabled(item_at(menu.get(), 1)));
}

TEST(ContextMenu, ABrowsersMenuLeavesNothingToShow) {
  const auto menu =
      menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
               WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator,
               WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
               WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
  EXPECT_TRUE(keep_text_editing_items(menu.get()));
  EXPECT_TRUE(actions_of(menu.get()).empty());
}

}  // namespace
}  // namespace parlivo::gtk
