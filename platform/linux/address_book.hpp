#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/contacts/contacts_layer.hpp"
#include "platform/linux/phone_numbers.hpp"

/// The Linux address book: the cards of a folder of vCard files, indexed for the layer's queries.
namespace parlivo::contacts {

class PhoneNumberPredicate final : public ContactPredicate {
 public:
  explicit PhoneNumberPredicate(pn::PhoneNumber number) : number(std::move(number)) {}
  pn::PhoneNumber number;
};

class EmailAddressPredicate final : public ContactPredicate {
 public:
  explicit EmailAddressPredicate(std::string address) : address(std::move(address)) {}
  std::string address;
};

/// A TEL value, parsed once per store rather than once per query.
struct StoredPhoneNumber {
  std::string text;
  std::optional<pn::PhoneNumber> parsed;
};

struct StoredContact {
  ContactNameParts name;
  std::vector<StoredPhoneNumber> phone_numbers;
  std::vector<std::string> email_addresses;

  bool matches(const PhoneNumberPredicate& predicate) const;
  bool matches(const EmailAddressPredicate& predicate) const;
};

/// The cards in address-book order, with indexes so that a query looks only at the cards that
/// can match instead of comparing the handle with every number of the book.
struct AddressBookIndex {
  std::vector<StoredContact> contacts;
  /// Cards by the E.164 form of each parsed number: two parsed numbers are the same number only
  /// when their E.164 forms are equal.
  std::unordered_map<std::string, std::vector<std::size_t>> by_phone_number;
  /// Cards with a number the library could not parse, compared with every phone handle.
  std::vector<std::size_t> with_unparsed_phone_number;
  std::unordered_map<std::string, std::vector<std::size_t>> by_email_address;

  void add(StoredContact contact);

  /// Cards that may match, in address-book order; each still has to be checked.
  std::vector<std::size_t> candidates(const PhoneNumberPredicate& predicate) const;
  std::vector<std::size_t> candidates(const EmailAddressPredicate& predicate) const;
};

/// Every card of the folder's vCard files, files in name order and cards in file order. A
/// missing folder is an empty address book; an unreadable one, or file, is an error.
std::expected<AddressBookIndex, QueryError> read_address_book(const std::filesystem::path& folder,
                                                              const std::string& region);

}  // namespace parlivo::contacts
