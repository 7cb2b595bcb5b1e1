#include "core/contacts/contacts.hpp"

#include <array>
#include <future>
#include <map>
#include <utility>

#include "core/common/text.hpp"
#include "core/contacts/one_value_channel.hpp"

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
  store->request_access([sender = std::make_shared<OneValueChannel<bool>::Sender>(
                             std::move(sender))](bool granted) { std::move(*sender).send(granted); });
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
  for (const ContactNameParts& contact : *contacts) {
    std::string name = display_name(contact);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

void resolve_contact_names(ContactsLayer& layer, std::vector<ConversationSummary>& conversations) {
  if (!contacts_access_granted(layer)) return;

  const std::unique_ptr<ContactStore> store = layer.new_store();
  // Every title is looked up, repeats included, before any is replaced; a later result for an
  // equal title takes the place of an earlier one.
  std::map<std::string, std::string, std::less<>> names;
  for (const ConversationSummary& conversation : conversations) {
    if (auto name = lookup_contact_name(layer, *store, conversation.title)) {
      names.insert_or_assign(conversation.title, std::move(*name));
    }
  }
  if (names.empty()) return;
  for (ConversationSummary& conversation : conversations) {
    if (const auto found = names.find(conversation.title); found != names.end()) {
      conversation.title = found->second;
    }
  }
}

}  // namespace parlivo::contacts
