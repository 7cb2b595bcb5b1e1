#include "core/contacts/contacts.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/common/text.hpp"
#include "core/contacts/one_value_channel.hpp"
#include "core/contacts/sender_names.hpp"

namespace parlivo::contacts {

bool contacts_access_granted(ContactsLayer& layer) {
  const AuthorizationStatus status = layer.authorization_status();
  return status == AuthorizationStatus::authorized || status == AuthorizationStatus::limited;
}

std::expected<void, AccessNotGranted> request_access(ContactsLayer& layer) {
  if (contacts_access_granted(layer)) return {};

  const std::unique_ptr<ContactStore> store = layer.new_store();
  auto [sender, receiver] = OneValueChannel<bool>::open();
  // Denied and restricted statuses are asked too: the layer decides whether a prompt shows.
  // The completion is copyable, so it holds the sender through a shared pointer: the last copy
  // to go closes the channel even if the layer never calls it.
  store->request_access([sender = std::make_shared<OneValueChannel<bool>::Sender>(std::move(
                             sender))](bool granted) { std::move(*sender).send(granted); });
  if (std::move(receiver).receive() == true) return {};
  return std::unexpected(AccessNotGranted{});
}

std::expected<void, AccessRequestFailure> request_access_on_blocking_thread(
    std::shared_ptr<ContactsLayer> layer) {
  std::expected<void, AccessNotGranted> answer;
  try {
    auto job = std::async(std::launch::async,
                          [layer = std::move(layer)] { return request_access(*layer); });
    answer = job.get();
  } catch (...) {
    // Whatever ended the job early (it threw, or its thread could not start), it delivered no
    // answer; the caller reports exactly that and nothing more.
    return std::unexpected(AccessRequestFailure::no_result);
  }
  if (!answer) return std::unexpected(AccessRequestFailure::not_granted);
  return {};
}

std::string display_name(const ContactNameParts& parts) {
  const std::string joined = parts.given_name + " " + parts.family_name;
  return std::string(text::trim(joined));
}

std::optional<std::string> lookup_contact_name(ContactsLayer& layer, ContactStore& store,
                                               std::string_view handle) {
  static constexpr std::array keys{ContactKey::given_name, ContactKey::family_name};

  std::unique_ptr<ContactPredicate> predicate;
  if (handle.contains('@')) {
    predicate = layer.predicate_matching_email_address(handle);
  } else {
    const std::unique_ptr<PhoneNumber> number = layer.phone_number_with_string_value(handle);
    if (!number) return std::nullopt;
    predicate = layer.predicate_matching_phone_number(*number);
  }
  if (!predicate) return std::nullopt;

  const auto contacts = store.unified_contacts_matching(*predicate, keys);
  if (!contacts) return std::nullopt;
  // A handle that matches two people (a home line on both cards) is neither one's.
  std::optional<std::string> found;
  for (const ContactNameParts& contact : *contacts) {
    std::string name = display_name(contact);
    if (name.empty()) continue;
    if (!found) {
      found = std::move(name);
    } else if (name != *found) {
      return std::nullopt;
    }
  }
  return found;
}

namespace {

std::optional<std::string> contact_name(ContactFinder& finder, std::string_view handle) {
  auto match = finder.find(handle);
  if (!match) return std::nullopt;
  return std::move(match->name);
}

/// The title of an unnamed group with its members resolved, or nothing when none is a contact.
/// `answers` holds every lookup made so far in this listing, misses included, and gains those
/// made here.
std::optional<std::string> group_title(
    ContactFinder& finder, std::span<const std::string> members,
    std::unordered_map<std::string, std::optional<std::string>>& answers) {
  std::vector<NamedHandle> distinct;
  std::vector<std::size_t> position;  // of each member in `distinct`
  position.reserve(members.size());
  bool any_found = false;
  for (const std::string& member : members) {
    const auto seen =
        std::ranges::find(distinct, member, [](const NamedHandle& named) { return named.handle; });
    position.push_back(static_cast<std::size_t>(seen - distinct.begin()));
    if (seen != distinct.end()) continue;
    auto answer = answers.find(member);
    if (answer == answers.end()) {
      answer = answers.emplace(member, contact_name(finder, member)).first;
    }
    any_found |= answer->second.has_value();
    distinct.push_back({member, answer->second});
  }
  if (!any_found) return std::nullopt;

  const std::vector<std::string> labels = handle_labels(distinct);
  std::string title;
  for (const std::size_t index : position) {
    if (!title.empty()) title += ", ";
    title += labels[index];
  }
  return title;
}

}  // namespace

void resolve_contact_names(ContactsLayer& layer, std::vector<ConversationSummary>& conversations,
                           std::span<const std::vector<std::string>> group_members) {
  if (const auto finder = ContactFinder::open(layer)) {
    resolve_contact_names(*finder, conversations, group_members);
  }
}

void resolve_contact_names(ContactFinder& finder, std::vector<ConversationSummary>& conversations,
                           std::span<const std::vector<std::string>> group_members) {
  // Every title is looked up, repeats included, before any is replaced; a later result for an
  // equal title takes the place of an earlier one.
  std::map<std::string, std::string, std::less<>> names;
  // Every answer, misses included, so that a group member already looked up as some chat's
  // title is not queried again.
  std::unordered_map<std::string, std::optional<std::string>> answers;
  for (const ConversationSummary& conversation : conversations) {
    auto name = contact_name(finder, conversation.title);
    if (name) names.insert_or_assign(conversation.title, *name);
    if (!group_members.empty()) answers.insert_or_assign(conversation.title, std::move(name));
  }
  // An unnamed group is titled by its members one by one, unless its whole title names someone.
  std::vector<std::optional<std::string>> group_titles(group_members.size());
  for (std::size_t i = 0; i < group_members.size() && i < conversations.size(); ++i) {
    if (group_members[i].size() < 2 || names.contains(conversations[i].title)) continue;
    group_titles[i] = group_title(finder, group_members[i], answers);
  }

  for (std::size_t i = 0; i < conversations.size(); ++i) {
    ConversationSummary& conversation = conversations[i];
    if (const auto found = names.find(conversation.title); found != names.end()) {
      conversation.title = found->second;
    } else if (i < group_titles.size() && group_titles[i]) {
      conversation.title = std::move(*group_titles[i]);
    }
  }
}

}  // namespace parlivo::contacts
