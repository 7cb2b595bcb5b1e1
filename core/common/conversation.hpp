#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/shared_text.hpp"

namespace parlivo {

/// One entry of the conversation list, in the order the page receives its members.
struct ConversationSummary {
  /// The chat's ROWID in decimal, passed back unchanged as conversationId; for one person's
  /// chats listed as one conversation, their ROWIDs, newest first, joined by ",".
  std::string id;
  std::string title;
  bool is_group = false;
  /// Every handle of the chats it lists, a group's members included, each text once: the
  /// search finds the conversation by any of them, whatever its title shows.
  std::vector<std::string> addresses{};
  /// The service of each chat it lists ("iMessage", "SMS", "RCS", as Messages names them; empty
  /// when unknown), in the order of the chats `id` names.
  std::vector<std::string> services{};

  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

/// One attachment of a message. After media collection, `label` reads "Médias/" + the copy's name.
struct AttachmentRef {
  std::string label;
  std::optional<std::string> path;  ///< as stored in chat.db, often beginning with "~/"
  std::string uti{};                ///< the file's type as Messages recorded it; empty if none

  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
};

/// A message instant in whole seconds, with the local UTC offset in force at that instant.
struct MessageDate {
  std::int64_t unix_seconds = 0;
  std::int32_t utc_offset_seconds = 0;  ///< seconds east of UTC

  friend bool operator==(const MessageDate&, const MessageDate&) = default;
};

/// One message as read from the database.
struct ChatMessage {
  /// The self name, or the raw handle (possibly empty). Shared: the messages of one sender hold
  /// one copy of it, however long it is.
  SharedText sender;
  std::string text;  ///< cleaned text, empty when none
  std::vector<AttachmentRef> attachments;
  MessageDate date;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

}  // namespace parlivo
