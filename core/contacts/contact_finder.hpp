#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/contacts/contacts_layer.hpp"

/// Which contact a handle belongs to, for the many handles of one listing or one export.
namespace parlivo::contacts {

/// "+" and the digits of a text written as an international phone number: an optional "+",
/// then digits with spaces, dots, dashes, slashes or parentheses between them. Nothing for any
/// other text, a national form included.
std::optional<std::string> written_international_number(std::string_view text);

/// The same text for two handles exactly when they denote one address as far as the handles
/// themselves tell: e-mail addresses (any text with "@") without regard to ASCII case, phone
/// numbers as numbers (international forms by their digits, a national form by the layer's
/// reading of it when `layer` gives one, else by its digits), anything else as written.
std::string address_key(std::string_view handle, ContactsLayer* layer);

/// The contact a handle belongs to.
struct ContactMatch {
  /// The display name of the first matching contact that has a usable one; never empty. A
  /// handle on the cards of several people with different names matches none of them.
  std::string name;
  /// That contact's card, the same for every handle of one person; empty when only a query for
  /// this one handle could tell the contact, which does not say which card it is.
  std::string card;

  friend bool operator==(const ContactMatch&, const ContactMatch&) = default;
};

/// Finds the contacts of many handles with one store. When the layer can list its contacts, the
/// address book is read once and each handle is matched against it with the rules of the
/// per-handle queries: phone numbers compared as numbers, e-mail addresses without regard to
/// case. A handle is queried on its own only when that match cannot decide: a national number
/// the layer cannot read, or a card number that neither the layer nor its writing places in a
/// country and that could be the handle's.
class ContactFinder {
 public:
  /// Nothing when access is not granted; the user is never asked.
  static std::unique_ptr<ContactFinder> open(ContactsLayer& layer);

  ~ContactFinder();
  ContactFinder(const ContactFinder&) = delete;
  ContactFinder& operator=(const ContactFinder&) = delete;

  /// The contact `handle` (or a title, looked up as a whole) belongs to, if any.
  std::optional<ContactMatch> find(std::string_view handle);

  /// Whether the address book was read in one pass, so that matches tell their cards.
  bool knows_cards() const;

 private:
  struct Directory;
  ContactFinder(ContactsLayer& layer, std::unique_ptr<ContactStore> store,
                std::unique_ptr<Directory> directory);

  ContactsLayer& layer_;
  std::unique_ptr<ContactStore> store_;
  std::unique_ptr<Directory> directory_;
};

}  // namespace parlivo::contacts
