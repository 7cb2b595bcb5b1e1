#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/contacts/contact_finder.hpp"
#include "core/contacts/contacts_layer.hpp"

namespace parlivo::contacts {

/// Lists each person's one-to-one chats as one conversation, as Messages shows them: chats with
/// one handle each whose handles are one address (`address_key`), whatever the service, and,
/// when `finder` knows the cards, chats whose handles belong to one contact card. Groups are
/// never put together, nor chats whose handle is empty or blank. `chats` is the listing, newest
/// first, and `one_to_one_handles` runs parallel to it (the handle of each one-to-one chat). A
/// merged entry takes the place, title and flags of its newest chat, names every chat in its `id`
/// (newest first, joined by ","), lists their distinct handles in `addresses` and their
/// `services` in the order of its `id`; any other entry is passed on unchanged.
std::vector<ConversationSummary> merge_person_conversations(
    std::vector<ConversationSummary> chats,
    std::span<const std::optional<std::string>> one_to_one_handles, ContactsLayer* layer,
    ContactFinder* finder);

/// The listing as the page shows it, from the chats as read (newest first) with their group
/// members and one-to-one handles (both parallel to `chats`, as the store gives them): with
/// contacts access, titles named after contacts (`resolve_contact_names`), then each person's
/// chats merged (`merge_person_conversations`), the contacts read once for both. `layer` may
/// be null (no contacts on this system).
std::vector<ConversationSummary> person_listing(
    ContactsLayer* layer, std::vector<ConversationSummary> chats,
    std::span<const std::vector<std::string>> group_members,
    std::span<const std::optional<std::string>> one_to_one_handles);

}  // namespace parlivo::contacts
