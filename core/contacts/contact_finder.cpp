#include "core/contacts/contact_finder.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/text.hpp"
#include "core/contacts/contacts.hpp"

namespace parlivo::contacts {

namespace {

/// No phone number is written with more; a longer text is no number (and is not worth a query).
constexpr std::size_t kMaxPhoneNumberTextSize = 250;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_number_separator(char c) {
  return c == ' ' || c == '.' || c == '-' || c == '/' || c == '(' || c == ')';
}

std::string digits_of(std::string_view text) {
  std::string digits;
  std::ranges::copy_if(text, std::back_inserter(digits), is_digit);
  return digits;
}

/// An optional "+", then digits with separators between them, and nothing else.
bool is_written_as_phone_number(std::string_view text) {
  if (text.empty() || text.size() > kMaxPhoneNumberTextSize) return false;
  if (text.front() == '+') text.remove_prefix(1);
  return std::ranges::any_of(text, is_digit) &&
         std::ranges::all_of(text, [](char c) { return is_digit(c) || is_number_separator(c); });
}

bool is_email_address(std::string_view handle) {
  return handle.contains('@');
}

/// The international forms a text may stand for: as written, and as the layer reads it.
std::vector<std::string> international_forms(ContactsLayer& layer, std::string_view text) {
  std::vector<std::string> forms;
  if (auto written = written_international_number(text)) forms.push_back(std::move(*written));
  if (text.size() <= kMaxPhoneNumberTextSize) {
    if (auto read = layer.international_phone_number(text);
        read && std::ranges::find(forms, *read) == forms.end()) {
      forms.push_back(std::move(*read));
    }
  }
  return forms;
}

}  // namespace

std::optional<std::string> written_international_number(std::string_view text) {
  if (!text.starts_with('+') || !is_written_as_phone_number(text)) return std::nullopt;
  return "+" + digits_of(text);
}

std::string address_key(std::string_view handle, ContactsLayer* layer) {
  if (is_email_address(handle)) return "mailto:" + text::ascii_lower(handle);
  if (!is_written_as_phone_number(handle)) return "as-written:" + std::string(handle);
  if (auto international = written_international_number(handle)) return "tel:" + *international;
  if (layer) {
    if (auto read = layer->international_phone_number(handle)) return "tel:" + *read;
  }
  return "tel-national:" + digits_of(handle);
}

/// The whole address book, indexed by the forms under which a handle can meet a card.
struct ContactFinder::Directory {
  std::vector<ContactCard> cards;
  /// The display name of each card, empty when it has no usable one.
  std::vector<std::string> names;
  /// Cards by the international form of each of their numbers.
  std::unordered_map<std::string, std::vector<std::size_t>> by_number;
  /// Cards by each of their e-mail addresses, lower-cased.
  std::unordered_map<std::string, std::vector<std::size_t>> by_email_address;
  /// The digits, without leading zeros, of every card number in no known international form (a
  /// national form the layer cannot read): such a number can be a handle's only when the
  /// handle's digits end with these.
  std::unordered_set<std::string> unplaced_numbers;

  Directory(ContactsLayer& layer, std::vector<ContactCard> all) : cards(std::move(all)) {
    names.reserve(cards.size());
    for (std::size_t index = 0; index < cards.size(); ++index) {
      const ContactCard& card = cards[index];
      names.push_back(display_name(card.name));
      const auto add_to = [index](std::vector<std::size_t>& indexes) {
        if (indexes.empty() || indexes.back() != index) indexes.push_back(index);
      };
      for (const std::string& number : card.phone_numbers) {
        const std::vector<std::string> forms = international_forms(layer, number);
        for (const std::string& form : forms) add_to(by_number[form]);
        if (forms.empty()) {
          std::string digits = digits_of(number);
          digits.erase(0, digits.find_first_not_of('0'));
          if (!digits.empty()) unplaced_numbers.insert(std::move(digits));
        }
      }
      for (const std::string& address : card.email_addresses) {
        add_to(by_email_address[text::ascii_lower(address)]);
      }
    }
  }

  /// Whether a card number without a known international form could be this handle's number.
  bool may_match_unplaced_number(std::string_view handle) const {
    if (unplaced_numbers.empty()) return false;
    const std::string digits = digits_of(handle);
    for (std::size_t start = 0; start < digits.size(); ++start) {
      if (unplaced_numbers.contains(digits.substr(start))) return true;
    }
    return false;
  }

  /// The first of `indexes` (cards, in address-book order once sorted) with a usable name,
  /// unless another of them bears a different name: a number or an address on the cards of two
  /// people (a home line) is neither one's, and naming it after the first would write the
  /// other's lines under her name.
  std::optional<ContactMatch> sole_person(std::vector<std::size_t> indexes) const {
    std::ranges::sort(indexes);
    std::optional<std::size_t> first;
    for (const std::size_t index : indexes) {
      if (names[index].empty()) continue;
      if (!first) {
        first = index;
      } else if (names[index] != names[*first]) {
        return std::nullopt;
      }
    }
    if (!first) return std::nullopt;
    return ContactMatch{names[*first], cards[*first].identifier};
  }

  /// What the directory tells of one handle: its match or the absence of one, or nothing
  /// (`decided` false) when only a query for the handle alone can tell.
  struct Decision {
    bool decided = false;
    std::optional<ContactMatch> match;
  };

  Decision match(ContactsLayer& layer, std::string_view handle) const {
    if (is_email_address(handle)) {
      const auto found = by_email_address.find(text::ascii_lower(handle));
      if (found == by_email_address.end()) return {true, std::nullopt};
      return {true, sole_person(found->second)};
    }
    // No card number is without digits, nor holds pages of them.
    if (!std::ranges::any_of(handle, is_digit) || handle.size() > kMaxPhoneNumberTextSize) {
      return {true, std::nullopt};
    }
    const std::vector<std::string> forms = international_forms(layer, handle);
    // A text that is no phone number, such as a group's handles joined by ", ", can only match
    // a card by how the layer reads it.
    if (forms.empty() && !is_written_as_phone_number(handle)) return {true, std::nullopt};
    if (forms.empty() || may_match_unplaced_number(handle)) return {false, std::nullopt};
    std::vector<std::size_t> indexes;
    for (const std::string& form : forms) {
      if (const auto found = by_number.find(form); found != by_number.end()) {
        indexes.insert(indexes.end(), found->second.begin(), found->second.end());
      }
    }
    return {true, sole_person(std::move(indexes))};
  }
};

ContactFinder::ContactFinder(ContactsLayer& layer, std::unique_ptr<ContactStore> store,
                             std::unique_ptr<Directory> directory)
    : layer_(layer), store_(std::move(store)), directory_(std::move(directory)) {}

ContactFinder::~ContactFinder() = default;

std::unique_ptr<ContactFinder> ContactFinder::open(ContactsLayer& layer) {
  if (!contacts_access_granted(layer)) return nullptr;
  static constexpr std::array keys{ContactKey::given_name, ContactKey::family_name,
                                   ContactKey::phone_numbers, ContactKey::email_addresses};
  std::unique_ptr<ContactStore> store = layer.new_store();
  std::unique_ptr<Directory> directory;
  if (auto cards = store->all_contacts(keys)) {
    directory = std::make_unique<Directory>(layer, std::move(*cards));
  }
  return std::unique_ptr<ContactFinder>(
      new ContactFinder(layer, std::move(store), std::move(directory)));
}

bool ContactFinder::knows_cards() const {
  return directory_ != nullptr;
}

std::optional<ContactMatch> ContactFinder::find(std::string_view handle) {
  if (directory_) {
    if (auto decision = directory_->match(layer_, handle); decision.decided) {
      return std::move(decision.match);
    }
  }
  auto name = lookup_contact_name(layer_, *store_, handle);
  if (!name) return std::nullopt;
  return ContactMatch{std::move(*name), {}};
}

}  // namespace parlivo::contacts
