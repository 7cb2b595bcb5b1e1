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
  // The first handle met for each address, keyed by the address; the keys view senders that
  // are only ever replaced by the first handle's text, which lives in `first_of`.
  std::unordered_map<std::string, std::string> first_of;
  for (ChatMessage& message : messages) {
    if (message.sender == self_name || message.sender.empty()) continue;
    const auto [first, inserted] =
        first_of.try_emplace(address_key(message.sender, layer), message.sender);
    if (!inserted && first->second != message.sender) message.sender = first->second;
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
      handles.push_back({message.sender, std::nullopt});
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
  // Keyed by the handles' own texts from here on: rewriting a sender must not move a key.
  std::unordered_map<std::string_view, const std::string*> label_of;
  label_of.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const std::string& label = labels[label_index[person[i]]];
    if (label != handles[i].handle) label_of.emplace(handles[i].handle, &label);
  }
  for (ChatMessage& message : messages) {
    if (message.sender == self_name) continue;
    if (const auto found = label_of.find(message.sender); found != label_of.end()) {
      message.sender = *found->second;
    }
  }
}

}  // namespace parlivo::contacts
