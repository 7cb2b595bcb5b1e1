#include "core/contacts/person_conversations.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/common/text.hpp"
#include "core/contacts/contacts.hpp"

namespace parlivo::contacts {

namespace {

/// Chats known to be one person's, each set named by one of its chats.
class PersonSets {
 public:
  explicit PersonSets(std::size_t chats) : parent_(chats) {
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
  }

  /// The chat that names the set of `chat`; paths are halved on the way.
  std::size_t root(std::size_t chat) {
    while (parent_[chat] != chat) {
      parent_[chat] = parent_[parent_[chat]];
      chat = parent_[chat];
    }
    return chat;
  }

  /// The newest chat (lowest list index) names the joined set.
  void join(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent_[b] = a;
  }

 private:
  std::vector<std::size_t> parent_;
};

/// Joins every chat to the first one met with the same key.
class JoinByKey {
 public:
  JoinByKey(PersonSets& sets, std::size_t chats) : sets_(sets) { first_.reserve(chats); }

  void add(std::string key, std::size_t chat) {
    const auto [first, inserted] = first_.try_emplace(std::move(key), chat);
    if (!inserted) sets_.join(first->second, chat);
  }

 private:
  PersonSets& sets_;
  std::unordered_map<std::string, std::size_t> first_;
};

}  // namespace

std::vector<ConversationSummary> merge_person_conversations(
    std::vector<ConversationSummary> chats,
    std::span<const std::optional<std::string>> one_to_one_handles, ContactsLayer* layer,
    ContactFinder* finder) {
  const std::size_t count = std::min(chats.size(), one_to_one_handles.size());
  PersonSets sets(chats.size());
  bool any_joined = false;
  {
    JoinByKey by_address(sets, count);
    JoinByKey by_card(sets, finder && finder->knows_cards() ? count : 0);
    for (std::size_t i = 0; i < count; ++i) {
      const std::optional<std::string>& handle = one_to_one_handles[i];
      // An empty or blank handle is no address: the chats it stands in are not one person's.
      if (chats[i].is_group || !handle || text::is_blank(*handle)) continue;
      by_address.add(address_key(*handle, layer), i);
      if (finder && finder->knows_cards()) {
        if (auto match = finder->find(*handle); match && !match->card.empty()) {
          by_card.add(std::move(match->card), i);
        }
      }
    }
    for (std::size_t i = 0; i < count && !any_joined; ++i) any_joined = sets.root(i) != i;
  }
  if (!any_joined) return chats;

  // Entries are put together in place: each set's entry stays at the front, where its newest
  // chat (its root, met first) lands, and the chats after it move up; no second listing is built.
  std::vector<std::size_t> entry_of(chats.size(), 0);
  const auto add_address = [](ConversationSummary& entry, const std::string& handle) {
    if (std::ranges::find(entry.addresses, handle) == entry.addresses.end()) {
      entry.addresses.push_back(handle);
    }
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < chats.size(); ++i) {
    const std::size_t root = sets.root(i);
    if (root == i) {
      entry_of[i] = kept;
      if (kept != i) chats[kept] = std::move(chats[i]);
      ++kept;
      continue;
    }
    // Only sets of several chats are joined, and all of their chats have a handle.
    ConversationSummary& entry = chats[entry_of[root]];
    if (entry.addresses.empty()) add_address(entry, *one_to_one_handles[root]);
    add_address(entry, *one_to_one_handles[i]);
    entry.id += ',';
    entry.id += chats[i].id;
    entry.services.insert(entry.services.end(), chats[i].services.begin(), chats[i].services.end());
  }
  chats.erase(chats.begin() + static_cast<std::ptrdiff_t>(kept), chats.end());
  return chats;
}

std::vector<ConversationSummary> person_listing(
    ContactsLayer* layer, std::vector<ConversationSummary> chats,
    std::span<const std::vector<std::string>> group_members,
    std::span<const std::optional<std::string>> one_to_one_handles) {
  const auto finder = layer ? ContactFinder::open(*layer) : nullptr;
  if (finder) resolve_contact_names(*finder, chats, group_members);
  return merge_person_conversations(std::move(chats), one_to_one_handles, layer, finder.get());
}

}  // namespace parlivo::contacts
