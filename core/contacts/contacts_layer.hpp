#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The few address-book operations name resolution and the access request need, in the shape
/// the system's contacts framework offers them. Each platform implements them; tests use a
/// double. Everything here reports problems as values: nothing throws on a refusal or a miss.
namespace parlivo::contacts {

/// The system's authorization status for the contacts, with the system's own numbering.
enum class AuthorizationStatus : int {
  not_determined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,
  limited = 4,
};

/// The contact fields a query may fetch.
enum class ContactKey {
  given_name,
  family_name,
  phone_numbers,
  email_addresses,
};

/// The name parts of one contact returned by a query, in valid UTF-8.
struct ContactNameParts {
  std::string given_name;
  std::string family_name;

  friend bool operator==(const ContactNameParts&, const ContactNameParts&) = default;
};

/// One card of the address book as a listing of every contact gives it, in valid UTF-8; the
/// fields whose keys were not asked for stay empty.
struct ContactCard {
  /// The layer's identifier of the card, the same for every handle of one person.
  std::string identifier{};
  ContactNameParts name{};
  /// As written on the card.
  std::vector<std::string> phone_numbers{};
  std::vector<std::string> email_addresses{};

  friend bool operator==(const ContactCard&, const ContactCard&) = default;
};

/// A query that could not be run (address book unreadable, system error); the cause is dropped.
struct QueryError {};

/// Called at most once with the user's (or the system's) answer, from a thread of the layer's
/// choosing. A layer may also destroy it without calling it; the requester then sees a refusal.
using AccessCompletion = std::function<void(bool granted)>;

/// Asks the user, on the window's thread, whether Parlivo may read the contacts, and calls
/// `answer` once with the choice; dropping `answer` means the question went unanswered. Only a
/// layer whose system shows no permission prompt of its own needs one.
using ConsentPrompt = std::function<void(AccessCompletion answer)>;

/// A phone number object made by the layer from a handle text.
class PhoneNumber {
 public:
  virtual ~PhoneNumber() = default;
};

/// Which contacts a query selects.
class ContactPredicate {
 public:
  virtual ~ContactPredicate() = default;
};

/// A connection to the address book; one is made per access request and per name resolution.
class ContactStore {
 public:
  virtual ~ContactStore() = default;

  /// Asks for access to the contacts; whether the user is prompted is the layer's decision.
  virtual void request_access(AccessCompletion completion) = 0;

  /// The contacts selected by `predicate`, in the layer's order, with only `keys` filled in.
  virtual std::expected<std::vector<ContactNameParts>, QueryError> unified_contacts_matching(
      const ContactPredicate& predicate, std::span<const ContactKey> keys) = 0;

  /// Every contact, in the layer's order, with only `keys` filled in: one request for the whole
  /// address book, where matching a handle at a time costs a request each. A layer that cannot
  /// list its contacts answers an error; its callers then query handle by handle.
  virtual std::expected<std::vector<ContactCard>, QueryError> all_contacts(
      std::span<const ContactKey> keys) {
    (void)keys;
    return std::unexpected(QueryError{});
  }
};

/// The platform's contacts framework.
class ContactsLayer {
 public:
  virtual ~ContactsLayer() = default;

  /// Read afresh on every call; never prompts.
  virtual AuthorizationStatus authorization_status() = 0;

  virtual std::unique_ptr<ContactStore> new_store() = 0;

  /// Null when the layer makes no phone number of this text.
  virtual std::unique_ptr<PhoneNumber> phone_number_with_string_value(std::string_view text) = 0;

  /// Null when the layer cannot express the predicate.
  virtual std::unique_ptr<ContactPredicate> predicate_matching_phone_number(
      const PhoneNumber& number) = 0;

  /// Null when the layer cannot express the predicate.
  virtual std::unique_ptr<ContactPredicate> predicate_matching_email_address(
      std::string_view address) = 0;

  /// The number a phone number text denotes, in international form ("+" and digits, E.164),
  /// when the layer can tell it from the text alone: a national form needs the user's region.
  /// Nothing when it cannot; a number is then compared as written.
  virtual std::optional<std::string> international_phone_number(std::string_view text) {
    (void)text;
    return std::nullopt;
  }
};

}  // namespace parlivo::contacts
