#!/usr/bin/env python3
"""End-to-end test of the Parlivo window under Xvfb.

Starts the real window (the parlivo-e2e build: the shipped shell plus a folder-picker double) on
fixture homes and drives it as a person would: the conversation list, the search, a selection,
the folder choice, the ZIP creation and its reveal; the access-needed screen when chat.db is
missing; the chosen folder surviving a restart; and the bridge's refusals. Most steps go through
WebKitWebDriver (standard library HTTP only). WebDriver sessions keep no local storage between
launches, so the restart check runs the window twice with an in-page probe script instead.

Each state of the screen the tests reach is checked with axe-core's WCAG 2 A and AA rules in the
window's own web engine, where colour contrast can be measured.

Screenshots of the welcome, selected and access-needed states, of three conversations selected
and their ZIPs made, of the page zoomed to 200 %, of the smallest window after an export with a
note, and of the smallest window with a four-line title before and after its export are written
to --artifacts.
"""

import sys

# The scenarios are modules beside this script: their compiled copies would land in the source
# tree.
sys.dont_write_bytecode = True

from e2e_harness import main  # noqa: E402
from export_scenarios import (test_destination_survives_restart, test_export_flow,  # noqa: E402
                              test_long_export, test_several_conversations)
from source_scenarios import (test_access_needed, test_listing_held_by_a_locked_database,  # noqa: E402
                              test_names_and_folders, test_no_messages_history,
                              test_phone_backup_only, test_added_backup_unlock_cancelled)
from window_scenarios import (test_crashed_page_recovers, test_keyboard_and_long_list,  # noqa: E402
                              test_no_display, test_reveal_without_file_manager,
                              test_smallest_window_long_title, test_tab_cycle,
                              test_window_keys_and_first_screen)

SCENARIOS = {
    "export_flow": test_export_flow,
    "long_export": test_long_export,
    "access_needed": test_access_needed,
    "no_messages_history": test_no_messages_history,
    "names_and_folders": test_names_and_folders,
    "listing_held_by_a_locked_database": test_listing_held_by_a_locked_database,
    "destination_survives_restart": test_destination_survives_restart,
    "no_display": test_no_display,
    "keyboard_and_long_list": test_keyboard_and_long_list,
    "crashed_page_recovers": test_crashed_page_recovers,
    "tab_cycle": test_tab_cycle,
    "smallest_window_long_title": test_smallest_window_long_title,
    "window_keys_and_first_screen": test_window_keys_and_first_screen,
    "reveal_without_file_manager": test_reveal_without_file_manager,
    "several_conversations": test_several_conversations,
    "phone_backup_only": test_phone_backup_only,
    "added_backup_unlock_cancelled": test_added_backup_unlock_cancelled,
}

if __name__ == "__main__":
    sys.exit(main(SCENARIOS))
