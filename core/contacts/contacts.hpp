#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/types.hpp"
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

/// The display name of the first contact matching `handle` that has a usable one. A handle with
/// "@" anywhere is looked up as an e-mail address, any other as a phone number.
std::optional<std::string> lookup_contact_name(ContactsLayer& layer, ContactStore& store,
                                               std::string_view handle);

/// Replaces every title that names a contact by the contact's name, when access is granted.
/// Never fails, and never changes anything but titles.
void resolve_contact_names(ContactsLayer& layer, std::vector<ConversationSummary>& conversations);

}  // namespace parlivo::contacts
