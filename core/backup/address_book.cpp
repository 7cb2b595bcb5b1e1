/*
 * Answers contact listings from an address book database, while permission and phone number
 * parsing stay with another contacts layer. contacts_of_source decides whether a source gets such
 * a layer; the layer hands out stores, and a store's listing opens the database, reads every card
 * and then blanks the fields not asked for. Nothing read is kept between listings. Lookups of a
 * single handle are refused at both levels, with null predicates from the layer and an error from
 * the store, so names can come only from the full listing.
 */
#include "core/backup/address_book.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/text.hpp"
#include "core/contacts/contacts.hpp"

namespace parlivo::backup {

namespace {

/// ABMultiValue's property of a phone number and of an e-mail address.
constexpr int kPhoneProperty = 3;
constexpr int kEmailProperty = 4;

/// A column's text when it holds valid UTF-8 text: the book is the phone's, and its values may
/// have been written by anyone who sent a contact card.
std::optional<std::string> text_column(sqlite3_stmt* statement, int column) {
  // The type is tested before the text is fetched because sqlite3_column_text would turn a number
  // into text and return null for NULL, which std::string cannot be built from.
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return std::nullopt;
  std::string value(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                    static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

/// Every card of the book, in the order of its rows.
std::expected<std::vector<contacts::ContactCard>, contacts::QueryError> read_cards(
    const store::DatabaseOpener& open_book) {
  // Declared before the statements so that it is destroyed after them.
  const auto db = open_book();
  if (!db) return std::unexpected(contacts::QueryError{});
  auto people =
      store::prepare(*db, "SELECT ROWID, First, Last, Organization FROM ABPerson ORDER BY ROWID");
  // UID keeps the several numbers or addresses of one person in a stable order.
  auto values = store::prepare(*db,
                               "SELECT record_id, property, value FROM ABMultiValue WHERE "
                               "property IN (?1, ?2) ORDER BY record_id, UID");
  if (!people || !values || sqlite3_bind_int(values->get(), 1, kPhoneProperty) != SQLITE_OK ||
      sqlite3_bind_int(values->get(), 2, kEmailProperty) != SQLITE_OK) {
    return std::unexpected(contacts::QueryError{});
  }
  std::vector<contacts::ContactCard> cards;
  // Maps a person's ROWID to an index in cards, not to a pointer, since the vector moves its
  // elements as it grows. Rows 3 and 7 give 3 -> 0 and 7 -> 1, and a value with record_id 7 then
  // goes to cards[1].
  std::unordered_map<std::int64_t, std::size_t> card_of_person;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(people->get())) == SQLITE_ROW) {
    sqlite3_stmt* row = people->get();
    const std::int64_t person = sqlite3_column_int64(row, 0);
    contacts::ContactCard card{.identifier = std::to_string(person)};
    card.name.given_name = text_column(row, 1).value_or("");
    card.name.family_name = text_column(row, 2).value_or("");
    // A business's card: named by its organization, as the phone names it.
    if (contacts::display_name(card.name).empty()) {
      // The organization takes the place of the given name, so all_contacts returns it only when
      // given_name is among the keys. A row with no First or Last and the Organization "Bakery"
      // becomes a card whose given name is "Bakery".
      card.name.given_name = text_column(row, 3).value_or("");
    }
    card_of_person.emplace(person, cards.size());
    cards.push_back(std::move(card));
  }
  // The loop also ends on an error, such as a damaged page; the whole read then fails instead of
  // passing a partial list off as complete.
  if (rc != SQLITE_DONE) return std::unexpected(contacts::QueryError{});
  while ((rc = sqlite3_step(values->get())) == SQLITE_ROW) {
    sqlite3_stmt* row = values->get();
    const auto card = card_of_person.find(sqlite3_column_int64(row, 0));
    auto value = text_column(row, 2);
    // A value whose person has no row, or that is not valid text, is skipped without failing the
    // rest.
    if (card == card_of_person.end() || !value) continue;
    // The query admits only the two properties, so whatever is not a phone number here is an
    // e-mail address.
    auto& into = sqlite3_column_int(row, 1) == kPhoneProperty ? cards[card->second].phone_numbers
                                                              : cards[card->second].email_addresses;
    into.push_back(std::move(*value));
  }
  if (rc != SQLITE_DONE) return std::unexpected(contacts::QueryError{});
  return cards;
}

// Access requests go to a store of the consenting layer, while cards come from the book.
// all_contacts does not check that access was granted.
class AddressBookStore final : public contacts::ContactStore {
 public:
  AddressBookStore(std::shared_ptr<contacts::ContactsLayer> consent,
                   store::DatabaseOpener open_book)
      : consent_(std::move(consent)), open_book_(std::move(open_book)) {}

  void request_access(contacts::AccessCompletion completion) override {
    // Held in a member so that the store outlives this call; a second request replaces the first
    // one's store.
    consent_store_ = consent_->new_store();
    consent_store_->request_access(std::move(completion));
  }

  /// The book answers no query of one handle: only its whole listing is read.
  std::expected<std::vector<contacts::ContactNameParts>, contacts::QueryError>
  unified_contacts_matching(const contacts::ContactPredicate&,
                            std::span<const contacts::ContactKey>) override {
    return std::unexpected(contacts::QueryError{});
  }

  // The keys narrow the result, not the reading: the book is read in full whatever is asked. The
  // identifier is always kept, so an empty list of keys gives cards with nothing else in them.
  std::expected<std::vector<contacts::ContactCard>, contacts::QueryError> all_contacts(
      std::span<const contacts::ContactKey> keys) override {
    auto cards = read_cards(open_book_);
    if (!cards) return cards;
    const auto asked = [&keys](contacts::ContactKey key) {
      return std::ranges::find(keys, key) != keys.end();
    };
    // Blanking comes after read_cards has chosen between a person's name and the organization, so
    // a name that wasn't asked for is not replaced by the organization.
    for (auto& card : *cards) {
      if (!asked(contacts::ContactKey::given_name)) card.name.given_name.clear();
      if (!asked(contacts::ContactKey::family_name)) card.name.family_name.clear();
      if (!asked(contacts::ContactKey::phone_numbers)) card.phone_numbers.clear();
      if (!asked(contacts::ContactKey::email_addresses)) card.email_addresses.clear();
    }
    return cards;
  }

 private:
  std::shared_ptr<contacts::ContactsLayer> consent_;
  store::DatabaseOpener open_book_;
  std::unique_ptr<contacts::ContactStore> consent_store_;
};

// Shares one consenting layer with all the stores it creates and gives each its own copy of the
// opener, so a store can outlive this layer.
class AddressBookLayer final : public contacts::ContactsLayer {
 public:
  AddressBookLayer(std::shared_ptr<contacts::ContactsLayer> consent,
                   store::DatabaseOpener open_book)
      : consent_(std::move(consent)), open_book_(std::move(open_book)) {}

  contacts::AuthorizationStatus authorization_status() override {
    return consent_->authorization_status();
  }

  std::unique_ptr<contacts::ContactStore> new_store() override {
    return std::make_unique<AddressBookStore>(consent_, open_book_);
  }

  // Null here and from both predicate makers below means that no query for a single handle can be
  // built.
  std::unique_ptr<contacts::PhoneNumber> phone_number_with_string_value(std::string_view) override {
    return nullptr;
  }

  std::unique_ptr<contacts::ContactPredicate> predicate_matching_phone_number(
      const contacts::PhoneNumber&) override {
    return nullptr;
  }

  std::unique_ptr<contacts::ContactPredicate> predicate_matching_email_address(
      std::string_view) override {
    return nullptr;
  }

  std::optional<std::string> international_phone_number(std::string_view text) override {
    return consent_->international_phone_number(text);
  }

 private:
  std::shared_ptr<contacts::ContactsLayer> consent_;
  store::DatabaseOpener open_book_;
};

}  // namespace

// The consenting layer must not be null: its methods are called without a check.
std::shared_ptr<contacts::ContactsLayer> make_address_book_layer(
    std::shared_ptr<contacts::ContactsLayer> consent, store::DatabaseOpener open_book) {
  return std::make_shared<AddressBookLayer>(std::move(consent), std::move(open_book));
}

std::shared_ptr<contacts::ContactsLayer> contacts_of_source(
    std::shared_ptr<contacts::ContactsLayer> consent, const exports::MessagesSource* source) {
  // A null consenting layer is returned as it is, even when the source has a book. The source
  // pointer is tested before its opener is looked at, and an empty opener means there is no book
  // to read.
  if (!consent || source == nullptr || !source->open_address_book) return consent;
  return make_address_book_layer(std::move(consent), source->open_address_book);
}

}  // namespace parlivo::backup
