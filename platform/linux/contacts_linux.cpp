#include "platform/linux/contacts_linux.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/address_book.hpp"
#include "platform/linux/contacts_consent.hpp"
#include "platform/linux/phone_numbers.hpp"

namespace parlivo::contacts {

namespace {

class ParsedPhoneNumber final : public PhoneNumber {
 public:
  explicit ParsedPhoneNumber(pn::PhoneNumber number) : number(std::move(number)) {}
  pn::PhoneNumber number;
};

class AddressBookStore final : public ContactStore {
 public:
  AddressBookStore(AddressBookLocation location, std::string region,
                   std::shared_ptr<ConsentQuestion> question)
      : location_(std::move(location)),
        region_(std::move(region)),
        question_(std::move(question)) {}

  void request_access(AccessCompletion completion) override {
    question_->request(std::move(completion));
  }

  std::expected<std::vector<ContactNameParts>, QueryError> unified_contacts_matching(
      const ContactPredicate& predicate, std::span<const ContactKey> keys) override {
    const auto read = book();
    if (!read) return std::unexpected(read.error());
    const AddressBookIndex& book = **read;

    const auto* phone = dynamic_cast<const PhoneNumberPredicate*>(&predicate);
    const auto* email = dynamic_cast<const EmailAddressPredicate*>(&predicate);
    if (!phone && !email) return std::unexpected(QueryError{});
    std::vector<ContactNameParts> matching;
    for (const std::size_t index : phone ? book.candidates(*phone) : book.candidates(*email)) {
      const StoredContact& contact = book.contacts[index];
      if (!(phone ? contact.matches(*phone) : contact.matches(*email))) continue;
      matching.push_back(fetched(contact, keys, index).name);
    }
    return matching;
  }

  std::expected<std::vector<ContactCard>, QueryError> all_contacts(
      std::span<const ContactKey> keys) override {
    const auto read = book();
    if (!read) return std::unexpected(read.error());
    std::vector<ContactCard> cards;
    cards.reserve((*read)->contacts.size());
    for (std::size_t index = 0; index < (*read)->contacts.size(); ++index) {
      cards.push_back(fetched((*read)->contacts[index], keys, index));
    }
    return cards;
  }

 private:
  /// Read at the first query only: a store made for the access request never reads the files.
  std::expected<const AddressBookIndex*, QueryError> book() {
    if (!book_) book_ = read_address_book(location_.contacts_folder, region_);
    if (!*book_) return std::unexpected(book_->error());
    return &**book_;
  }

  /// The card with only `keys` filled in; cards are known by their place in the book.
  static ContactCard fetched(const StoredContact& contact, std::span<const ContactKey> keys,
                             std::size_t index) {
    ContactCard card{.identifier = std::to_string(index)};
    for (const ContactKey key : keys) {
      switch (key) {
        case ContactKey::given_name:
          card.name.given_name = contact.name.given_name;
          break;
        case ContactKey::family_name:
          card.name.family_name = contact.name.family_name;
          break;
        case ContactKey::phone_numbers:
          for (const StoredPhoneNumber& phone : contact.phone_numbers) {
            card.phone_numbers.push_back(phone.text);
          }
          break;
        case ContactKey::email_addresses:
          card.email_addresses = contact.email_addresses;
          break;
      }
    }
    return card;
  }

  AddressBookLocation location_;
  std::string region_;
  std::shared_ptr<ConsentQuestion> question_;
  std::optional<std::expected<AddressBookIndex, QueryError>> book_;
};

class AddressBookContactsLayer final : public ContactsLayer {
 public:
  AddressBookContactsLayer(AddressBookLocation location, std::string region, ConsentPrompt prompt)
      : location_(std::move(location)),
        region_(std::move(region)),
        question_(
            std::make_shared<ConsentQuestion>(location_.authorization_file, std::move(prompt))) {}

  AuthorizationStatus authorization_status() override {
    return read_authorization_status(location_.authorization_file);
  }

  std::unique_ptr<ContactStore> new_store() override {
    return std::make_unique<AddressBookStore>(location_, region_, question_);
  }

  std::unique_ptr<PhoneNumber> phone_number_with_string_value(std::string_view text) override {
    auto number = parse_phone_number(std::string(text), region_);
    if (!number) return nullptr;
    return std::make_unique<ParsedPhoneNumber>(std::move(*number));
  }

  std::unique_ptr<ContactPredicate> predicate_matching_phone_number(
      const PhoneNumber& number) override {
    const auto* parsed = dynamic_cast<const ParsedPhoneNumber*>(&number);
    if (!parsed) return nullptr;
    return std::make_unique<PhoneNumberPredicate>(parsed->number);
  }

  std::unique_ptr<ContactPredicate> predicate_matching_email_address(
      std::string_view address) override {
    return std::make_unique<EmailAddressPredicate>(std::string(address));
  }

  std::optional<std::string> international_phone_number(std::string_view text) override {
    const auto number = parse_phone_number(std::string(text), region_);
    if (!number) return std::nullopt;
    return e164(*number);
  }

 private:
  AddressBookLocation location_;
  std::string region_;
  std::shared_ptr<ConsentQuestion> question_;
};

}  // namespace

std::shared_ptr<ContactsLayer> make_address_book_contacts_layer(AddressBookLocation location,
                                                                std::string phone_region,
                                                                ConsentPrompt prompt) {
  return std::make_shared<AddressBookContactsLayer>(std::move(location), std::move(phone_region),
                                                    std::move(prompt));
}

}  // namespace parlivo::contacts
