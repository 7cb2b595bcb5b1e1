#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/contacts/contact_finder.hpp"
#include "core/contacts/contacts_layer.hpp"

/// Contact names in the conversation list, and the request for access to the contacts.
namespace parlivo::contacts {

/// True for the statuses that let the contacts be read: authorized and limited. Never prompts.
bool contacts_access_granted(ContactsLayer& layer);

/// The user (or the system) did not grant access.
struct AccessNotGranted {};

/// Asks for access unless it is already granted, and blocks until the answer comes: never call
/// it on the window's thread. A completion dropped without an answer counts as a refusal.
std::expected<void, AccessNotGranted> request_access(ContactsLayer& layer);

/// Why `request_access_on_blocking_thread` gives no success.
enum class AccessRequestFailure {
  not_granted,
  /// The job ended without an answer (it failed, or could not start).
  no_result,
};

/// Runs `request_access` as one job on a thread of its own and waits for its result, so that
/// the calling task thread is not the one held while the permission prompt is open.
std::expected<void, AccessRequestFailure> request_access_on_blocking_thread(
    std::shared_ptr<ContactsLayer> layer);

/// Given name, a space, family name, without surrounding white space; empty when unusable.
std::string display_name(const ContactNameParts& parts);

/// The display name of the first contact matching `handle` that has a usable one; nothing when
/// another matching contact has a different usable name (a number two people share names
/// neither). A handle with "@" anywhere is looked up as an e-mail address, any other as a phone
/// number.
std::optional<std::string> lookup_contact_name(ContactsLayer& layer, ContactStore& store,
                                               std::string_view handle);

/// Replaces every title that names a contact by the contact's name, when access is granted.
/// `group_members`, when given, runs parallel to `conversations`: for an unnamed group, the
/// handles its title joins with ", ", in title order (empty for any other chat). Such a group,
/// unless its whole title names a contact, is titled by its members' labels (`handle_labels`)
/// joined the same way, when at least one member is a contact. A handle is queried once per
/// call however many groups share it. Never fails, and never changes anything but titles.
void resolve_contact_names(ContactsLayer& layer, std::vector<ConversationSummary>& conversations,
                           std::span<const std::vector<std::string>> group_members = {});

/// The same with the finder of a listing that looks contacts up for more than the titles.
void resolve_contact_names(ContactFinder& finder, std::vector<ConversationSummary>& conversations,
                           std::span<const std::vector<std::string>> group_members = {});

}  // namespace parlivo::contacts
