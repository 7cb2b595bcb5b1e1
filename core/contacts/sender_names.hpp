#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/contacts/contacts_layer.hpp"

/// Contact names for the handles of one conversation: its senders in the exported file, and the
/// members of an unnamed group in the conversation list.
namespace parlivo::contacts {

/// One handle of a conversation and the contact name found for it, if any.
struct NamedHandle {
  std::string handle;
  std::optional<std::string> name;

  friend bool operator==(const NamedHandle&, const NamedHandle&) = default;
};

/// What each of `handles` (distinct texts) is shown as, in the same order: its contact's name,
/// or the handle itself when none was found. A name that another entry would also be shown as,
/// or that equals one of `taken` (the user's own name), is followed by its handle in
/// parentheses, "Marie Petit (+33611223344)", so that two people never read as one.
std::vector<std::string> handle_labels(std::span<const NamedHandle> handles,
                                       std::span<const std::string_view> taken = {});

/// A contact name fit for an entry's header line: every run of characters that would break or
/// control the line (C0 and C1 controls, U+2028, U+2029) becomes one space, then the result is
/// trimmed. `name` is valid UTF-8.
std::string single_line_name(std::string_view name);

/// Writes the lines of one person under one sender: a sender other than the user (`self_name`)
/// whose handle is the address of an earlier one (`address_key`: the same number however
/// written, the same e-mail address in another case) takes that earlier handle's text, so that
/// a person's SMS and iMessage lines read alike.
void write_person_senders(std::vector<ChatMessage>& messages, std::string_view self_name,
                          ContactsLayer* layer);

/// When contacts access is granted, writes every sender of `messages` other than the user's own
/// lines (those whose sender is `self_name`) by its label of `handle_labels`: one store, the
/// address book read once where the layer allows it (else one lookup per distinct handle, not
/// per message). Handles of one contact card are written alike, as one person; a contact whose
/// name is the user's is told apart by its handle. Empty senders are left as they are. Without
/// access, or when no contact is found, the messages are not touched. `stop_requested`, when
/// given, is asked before each lookup: once it answers true the lookups stop and the messages are
/// not touched (the export it serves is being cancelled).
void name_senders(ContactsLayer& layer, std::vector<ChatMessage>& messages,
                  std::string_view self_name, const std::function<bool()>& stop_requested = {});

}  // namespace parlivo::contacts
