#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/common/shared_text.hpp"
#include "core/store/column_reader.hpp"
#include "core/store/message_fields.hpp"
#include "core/store/row_block.hpp"

namespace parlivo::store {

// Hashes a std::string key and a std::string_view probe alike, so that looking a row's value up
// copies nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Maps the rows of the history query to messages. The rows come in the order SQLite finds
// cheapest: the rows of one message follow one another, but neither the messages nor the
// attachments of a message are in any order, so both are put in order once every row is read.
class HistoryReader {
 public:
  explicit HistoryReader(std::string_view self_name) : self_name_(self_name), self_(self_name) {}

  // Maps the rows of `block`: each a new message, or one more attachment of the message of the
  // previous row.
  void append_rows(const RowBlock& block) {
    auto attachment = block.attachments.begin();
    for (const TakenRow& row : block.rows) {
      if (row.starts_message) append_message(row, block);
      if (row.has_attachment) append_attachment(*attachment++, block);
    }
  }

  // The messages in order of date, then ROWID, each once, each with its attachments in order
  // of id.
  std::vector<ChatMessage> take_messages() {
    hand_out_attachments(put_messages_in_order());
    return std::move(messages_);
  }

 private:
  // What orders a message: its raw date, then its ROWID. keys_[slot] belongs to messages_[slot]
  // as read.
  struct MessageKey {
    std::int64_t date;
    std::int64_t rowid;
  };
  // An attachment as read, until it joins its message: the place of that message as read, and
  // the attachment's ROWID, which orders the attachments of one message.
  struct PendingAttachment {
    std::size_t slot;
    std::int64_t id;
    AttachmentRef attachment;
  };

  void append_message(const TakenRow& row, const RowBlock& block) {
    std::optional<std::string> text =
        message_text(row.has_text ? std::optional(valid_text(block.view(row.text), decoded_text_))
                                  : std::nullopt,
                     row.has_body ? std::optional(block.view(row.body)) : std::nullopt);
    keys_.push_back(MessageKey{.date = row.date, .rowid = row.message_rowid});
    messages_.push_back(ChatMessage{
        .sender = row.from_me ? self_ : other_sender(block.view(row.handle)),
        .text = text ? std::move(*text) : std::string(),
        .attachments = {},
        .date = date_in_current_zone(row.date),
    });
  }

  void append_attachment(const TakenAttachment& taken, const RowBlock& block) {
    AttachmentRef attachment =
        attachment_ref(valid_text(block.view(taken.filename), decoded_filename_),
                       valid_text(block.view(taken.transfer_name), decoded_transfer_name_),
                       valid_text(block.view(taken.mime_type), decoded_mime_type_));
    attachment.uti = valid_text(block.view(taken.uti), decoded_uti_);
    attachments_.push_back(PendingAttachment{
        .slot = keys_.size() - 1,
        .id = taken.id,
        .attachment = std::move(attachment),
    });
  }

  // Sorts the messages by (date, ROWID) in place and gives the place each slot's message went
  // to; nothing when none moved. A ROWID read twice, which one reading of the chats never gives,
  // would still make one message: its attachments all go to the first copy.
  std::vector<std::size_t> put_messages_in_order() {
    const std::size_t count = keys_.size();
    // By (date, ROWID), then by the place read, so that a ROWID read twice keeps its first copy
    // first.
    const auto precedes = [this](std::size_t a, std::size_t b) {
      return std::tie(keys_[a].date, keys_[a].rowid, a) <
             std::tie(keys_[b].date, keys_[b].rowid, b);
    };
    // Most histories come out of SQLite in order already: nothing to move then.
    bool strictly_ascending = true;
    for (std::size_t slot = 1; slot < count && strictly_ascending; ++slot) {
      strictly_ascending = keys_[slot - 1].rowid != keys_[slot].rowid && precedes(slot - 1, slot);
    }
    if (strictly_ascending) return {};

    // order[k]: the slot whose message goes to place k; the second copies of a message last,
    // to be cut off.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, precedes);
    std::vector<std::size_t> second_copies;
    std::vector<std::size_t> positions(count);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t slot = order[i];
      if (i > 0 && keys_[slot].rowid == keys_[order[kept - 1]].rowid) {
        positions[slot] = kept - 1;
        second_copies.push_back(slot);
        continue;
      }
      positions[slot] = kept;
      order[kept++] = slot;
    }
    std::ranges::copy(second_copies, order.begin() + static_cast<std::ptrdiff_t>(kept));
    apply_order(order);
    messages_.resize(kept);
    return positions;
  }

  // Moves each message to its place along the cycles of the permutation `order`, so that no
  // second list of messages is ever made.
  void apply_order(std::vector<std::size_t>& order) {
    for (std::size_t start = 0; start < order.size(); ++start) {
      if (order[start] == start) continue;
      ChatMessage held = std::move(messages_[start]);
      std::size_t place = start;
      while (order[place] != start) {
        const std::size_t from = order[place];
        messages_[place] = std::move(messages_[from]);
        order[place] = place;
        place = from;
      }
      messages_[place] = std::move(held);
      order[place] = place;
    }
  }

  // Gives each message, at the place `positions` gives its slot (its slot itself when empty),
  // its attachments in order of id; the same attachment joined twice to one message is given
  // once.
  void hand_out_attachments(const std::vector<std::size_t>& positions) {
    const auto place_of = [&positions](std::size_t slot) {
      return positions.empty() ? slot : positions[slot];
    };
    const auto precedes = [&](const PendingAttachment& a, const PendingAttachment& b) {
      return std::pair(place_of(a.slot), a.id) < std::pair(place_of(b.slot), b.id);
    };
    if (!std::ranges::is_sorted(attachments_, precedes)) {
      std::ranges::sort(attachments_, precedes);
    }
    const PendingAttachment* previous = nullptr;
    for (PendingAttachment& pending : attachments_) {
      const bool repeated = previous != nullptr &&
                            place_of(previous->slot) == place_of(pending.slot) &&
                            previous->id == pending.id;
      if (!repeated) {
        messages_[place_of(pending.slot)].attachments.push_back(std::move(pending.attachment));
      }
      previous = &pending;
    }
    attachments_ = {};
  }

  // The sender of a message the user did not write, from its handle's stored bytes: one shared
  // text per distinct handle, so that a handle is held once however many messages it wrote.
  // A handle that reads as the self name (a chat with oneself, or a self name that is a handle)
  // is told apart from the user's own lines.
  SharedText other_sender(std::string_view stored) {
    // Consecutive messages mostly come from the same handle.
    if (last_handle_ != nullptr && *last_handle_ == stored) return last_sender_;
    const std::string_view handle = valid_text(stored, decoded_handle_);
    auto found = senders_.find(handle);
    if (found == senders_.end()) {
      const std::string key(handle);
      const SharedText sender = key == self_name_ ? SharedText(key + " (" + key + ")") : key;
      found = senders_.emplace(key, sender).first;
    }
    last_handle_ = &found->first;
    last_sender_ = found->second;
    return last_sender_;
  }

  std::string_view self_name_;
  SharedText self_;
  // Each distinct handle (as decoded) and its sender; the last one used is remembered by its
  // node, whose key never moves.
  std::unordered_map<std::string, SharedText, TextHash, std::equal_to<>> senders_;
  const std::string* last_handle_ = nullptr;
  SharedText last_sender_;
  // Lossy decodings of the current row's malformed values, one per column.
  std::string decoded_text_;
  std::string decoded_handle_;
  std::string decoded_filename_;
  std::string decoded_transfer_name_;
  std::string decoded_mime_type_;
  std::string decoded_uti_;
  std::vector<ChatMessage> messages_;
  std::vector<MessageKey> keys_;
  std::vector<PendingAttachment> attachments_;
};

}  // namespace parlivo::store
