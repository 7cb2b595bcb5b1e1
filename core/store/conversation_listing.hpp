#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/store/database.hpp"

namespace parlivo::store {

/// The text of the listing query; the chat's own name and its service are read only when their
/// columns exist, and the chat's style (45: one-to-one) only decides which chats have one
/// person's handle when that column exists.
std::string conversation_listing_query(bool has_display_name, bool has_style = true,
                                       bool has_service_name = true);

/// For each listed chat, in list order: the handles its title joins with ", " when it is a group
/// without a name of its own, titled by two handles or more; empty for any other chat.
using GroupMembers = std::vector<std::vector<std::string>>;

/// For each listed chat, in list order: the text of its one handle when it is a one-to-one chat
/// (one handle, no name of its own, and the one-to-one style where the column exists), else
/// nothing: a group that only one member is still joined to is no one's one-to-one chat.
using OneToOneHandles = std::vector<std::optional<std::string>>;

/// Every chat of the Messages database at messages_database_path(), newest ROWID first, titled
/// by its own name, else its handles joined by ", ", else its chat identifier, with all of its
/// handles (`addresses`, each text once) and its service ("iMessage", "SMS", "RCS"; empty when
/// unknown) whatever its title shows. The connection is
/// opened, probed, queried and closed inside; it is closed when this returns. A title that is not
/// valid UTF-8 is decoded with U+FFFD in place of each malformed sequence. Any failure, a row
/// that breaks a column rule (a NULL title, a value of the wrong type) included, fails the whole
/// listing. `group_members`, when given, receives the members of each unnamed group (for
/// contact names); `one_to_one_handles`, when given, the handle of each one-to-one chat (to put
/// one person's chats together). `open_database`, when given, opens another source's database
/// (a phone backup's) instead.
std::expected<std::vector<ConversationSummary>, StoreError> list_conversation_summaries(
    GroupMembers* group_members = nullptr, OneToOneHandles* one_to_one_handles = nullptr,
    const DatabaseOpener& open_database = {});

}  // namespace parlivo::store
