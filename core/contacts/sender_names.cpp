#include "core/contacts/sender_names.hpp"

#include <memory>
#include <unordered_map>
#include <utility>

#include "core/common/text.hpp"
#include "core/contacts/contact_finder.hpp"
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

void write_person_senders(std::vector<ChatMessage>& messages, std::string_view self_name,
                          ContactsLayer* layer) {
  // The first sender met for each address, keyed by the address, and what each distinct sender
  // is written as. A key of `written_as` views the text of the sender its entry holds, which
  // stays alive while messages are rewritten. The previous message's sender is asked first:
  // most lines repeat it, and one shared with it is recognised without reading its text.
  std::unordered_map<std::string, SharedText> first_of;
  std::unordered_map<std::string_view, std::pair<SharedText, SharedText>> written_as;
  const SharedText* previous = nullptr;
  const SharedText* previous_written = nullptr;
  for (ChatMessage& message : messages) {
    if (message.sender == self_name || message.sender.empty()) continue;
    if (previous == nullptr || *previous != message.sender) {
      auto found = written_as.find(message.sender);
      if (found == written_as.end()) {
        const SharedText& first =
            first_of.try_emplace(address_key(message.sender, layer), message.sender).first->second;
        found = written_as.emplace(message.sender, std::pair(message.sender, first)).first;
      }
      previous = &found->second.first;
      previous_written = &found->second.second;
    }
    message.sender = *previous_written;
  }
}

void name_senders(ContactsLayer& layer, std::vector<ChatMessage>& messages,
                  std::string_view self_name, const std::function<bool()>& stop_requested) {
  if (!contacts_access_granted(layer)) return;

  // Distinct handles in order of first appearance. The keys view the senders of the messages,
  // which stay untouched until every lookup is done.
  std::unordered_map<std::string_view, std::size_t> first_seen;
  std::vector<NamedHandle> handles;
  for (const ChatMessage& message : messages) {
    if (message.sender != self_name && !message.sender.empty() &&
        first_seen.try_emplace(message.sender, handles.size()).second) {
      handles.push_back({std::string(message.sender), std::nullopt});
    }
  }
  if (handles.empty()) return;
  const auto finder = ContactFinder::open(layer);
  if (!finder) return;

  // Handles of one contact card are one person, written by the first of them: a person's
  // number and address in one conversation never read as two people.
  std::unordered_map<std::string, std::size_t> person_of_card;
  std::vector<std::size_t> person(handles.size());
  bool any_found = false;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (stop_requested && stop_requested()) return;
    person[i] = i;
    const auto match = finder->find(handles[i].handle);
    if (!match) continue;
    std::string line = single_line_name(match->name);
    if (line.empty()) continue;
    if (!match->card.empty()) {
      const auto [card, inserted] = person_of_card.try_emplace(match->card, i);
      person[i] = card->second;
      if (!inserted) continue;
    }
    handles[i].name = std::move(line);
    any_found = true;
  }
  if (!any_found) return;

  // Only one person's first handle counts as a reader of its label. A contact is never written
  // as the user, whether or not the user has a line here.
  std::vector<NamedHandle> people;
  std::vector<std::size_t> label_index(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (person[i] != i) continue;
    label_index[i] = people.size();
    people.push_back(handles[i]);
  }
  const std::string_view self[] = {self_name};
  const std::vector<std::string> labels = handle_labels(people, self);
  // Keyed by the handles' own texts from here on: rewriting a sender must not move a key. Each
  // label is made once and shared by every message it is written on.
  std::unordered_map<std::string_view, SharedText> label_of;
  label_of.reserve(handles.size());
  std::vector<SharedText> shared_labels(labels.begin(), labels.end());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const SharedText& label = shared_labels[label_index[person[i]]];
    if (label != handles[i].handle) label_of.emplace(handles[i].handle, label);
  }
  // Most lines repeat the previous one's sender, recognised then without reading its text. The
  // empty sender, where this starts, has no label.
  SharedText previous;
  const SharedText* previous_label = nullptr;
  for (ChatMessage& message : messages) {
    if (message.sender == self_name) continue;
    if (previous != message.sender) {
      const auto found = label_of.find(message.sender);
      previous_label = found == label_of.end() ? nullptr : &found->second;
      previous = message.sender;
    }
    if (previous_label != nullptr) message.sender = *previous_label;
  }
}

}  // namespace parlivo::contacts
