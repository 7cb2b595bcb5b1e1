#include "core/contacts/sender_names.hpp"

#include <memory>
#include <unordered_map>
#include <utility>

#include "core/common/text.hpp"
#include "core/contacts/contacts.hpp"

namespace parlivo::contacts {

namespace {

bool breaks_the_line(char32_t c) {
  return text::is_control(c) || c == U'\u2028' || c == U'\u2029';
}

}  // namespace

std::vector<std::string> handle_labels(std::span<const NamedHandle> handles,
                                       std::span<const std::string_view> taken) {
  std::vector<std::string> labels;
  labels.reserve(handles.size());
  for (const NamedHandle& handle : handles) labels.push_back(handle.name.value_or(handle.handle));

  std::unordered_map<std::string_view, std::size_t> readers;
  for (const std::string& label : labels) ++readers[label];
  for (const std::string_view label : taken) ++readers[label];
  // Counted first, renamed after: a label is judged against what the others read before any of
  // them gets its handle added.
  std::vector<bool> shared(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    shared[i] = handles[i].name && readers[labels[i]] > 1;
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (shared[i]) labels[i] = *handles[i].name + " (" + handles[i].handle + ")";
  }
  return labels;
}

std::string single_line_name(std::string_view name) {
  std::string line;
  line.reserve(name.size());
  bool in_break = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    const auto c = text::decode_next(name, pos);
    if (!c) break;  // valid UTF-8 by contract; stop rather than guess
    if (breaks_the_line(*c)) {
      if (!in_break) line += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    line.append(name.substr(start, pos - start));
  }
  return std::string(text::trim(line));
}

void name_senders(ContactsLayer& layer, std::vector<ChatMessage>& messages,
                  std::string_view self_name, const std::function<bool()>& stop_requested) {
  if (!contacts_access_granted(layer)) return;

  // Distinct handles in order of first appearance. The keys view the senders of the messages,
  // which stay untouched until every lookup is done.
  std::unordered_map<std::string_view, std::size_t> first_seen;
  std::vector<NamedHandle> handles;
  bool self_present = false;
  for (const ChatMessage& message : messages) {
    if (message.sender == self_name) {
      self_present = true;
    } else if (!message.sender.empty() && first_seen.try_emplace(message.sender, handles.size()).second) {
      handles.push_back({message.sender, std::nullopt});
    }
  }
  if (handles.empty()) return;

  const std::unique_ptr<ContactStore> store = layer.new_store();
  bool any_found = false;
  for (NamedHandle& handle : handles) {
    if (stop_requested && stop_requested()) return;
    if (auto name = lookup_contact_name(layer, *store, handle.handle)) {
      if (std::string line = single_line_name(*name); !line.empty()) {
        handle.name = std::move(line);
        any_found = true;
      }
    }
  }
  if (!any_found) return;

  const std::string_view self[] = {self_name};
  const std::vector<std::string> labels =
      handle_labels(handles, self_present ? std::span(self) : std::span<const std::string_view>());
  // Keyed by the handles' own texts from here on: rewriting a sender must not move a key.
  std::unordered_map<std::string_view, const std::string*> label_of;
  label_of.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (labels[i] != handles[i].handle) label_of.emplace(handles[i].handle, &labels[i]);
  }
  for (ChatMessage& message : messages) {
    if (message.sender == self_name) continue;
    if (const auto found = label_of.find(message.sender); found != label_of.end()) {
      message.sender = *found->second;
    }
  }
}

}  // namespace parlivo::contacts
