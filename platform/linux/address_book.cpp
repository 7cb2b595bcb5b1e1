/*
 * Loads a folder of vCard files into a list of contacts with lookup indexes, and answers phone and
 * email queries in two steps. read_address_book parses each kept number once and passes every card
 * to add, which files the card's position in `contacts` under its numbers and addresses. A query
 * calls candidates for the positions worth looking at, then matches on each of those cards to
 * decide. The indexes hold positions, so removing or reordering contacts would make them point at
 * the wrong cards.
 */
#include "platform/linux/address_book.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/common/text.hpp"
#include "platform/linux/vcard.hpp"

namespace parlivo::contacts {

namespace {

namespace fs = std::filesystem;

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, {}, [](char c) { return ascii_lower(c); }, [](char c) { return ascii_lower(c); });
}

/// A card without a structured name (allowed since vCard 4.0) is known by its formatted name.
ContactNameParts name_parts(const VcardContact& card) {
  // The formatted name goes whole into the first part. One non-blank part, given or family, is
  // enough to keep the structured name.
  if (text::is_blank(card.given_name) && text::is_blank(card.family_name)) {
    return {card.formatted_name, {}};
  }
  return {card.given_name, card.family_name};
}

bool is_vcard_file(const fs::directory_entry& entry) {
  // An entry whose type cannot be read counts as no vCard file and is skipped, without failing the
  // read.
  std::error_code error;
  return entry.is_regular_file(error) &&
         equal_ignoring_ascii_case(entry.path().extension().native(), ".vcf");
}

}  // namespace

bool StoredContact::matches(const PhoneNumberPredicate& predicate) const {
  // An unparsed number is handed to the library as text, to be interpreted again at each query.
  return std::ranges::any_of(phone_numbers, [&](const StoredPhoneNumber& phone) {
    return is_same_number(
        phone.parsed ? phone_util().IsNumberMatch(predicate.number, *phone.parsed)
                     : phone_util().IsNumberMatchWithOneString(predicate.number, phone.text));
  });
}

bool StoredContact::matches(const EmailAddressPredicate& predicate) const {
  return std::ranges::any_of(email_addresses, [&](const std::string& address) {
    return equal_ignoring_ascii_case(address, predicate.address);
  });
}

void AddressBookIndex::add(StoredContact contact) {
  const std::size_t index = contacts.size();
  // Positions only grow, so a repeat within one card can only be the last entry: if card 3 has the
  // same number twice, the second call finds 3 at the back and adds nothing.
  const auto add_to = [index](std::vector<std::size_t>& cards) {
    if (cards.empty() || cards.back() != index) cards.push_back(index);
  };
  for (const StoredPhoneNumber& phone : contact.phone_numbers) {
    add_to(phone.parsed ? by_phone_number[e164(*phone.parsed)] : with_unparsed_phone_number);
  }
  for (const std::string& address : contact.email_addresses) {
    add_to(by_email_address[text::ascii_lower(address)]);
  }
  contacts.push_back(std::move(contact));
}

std::vector<std::size_t> AddressBookIndex::candidates(const PhoneNumberPredicate& predicate) const {
  // A card can be in both lists, through an unparsed and a parsed number: {2, 5} and {1, 5} join,
  // sort and shrink to {1, 2, 5}.
  std::vector<std::size_t> cards = with_unparsed_phone_number;
  if (const auto found = by_phone_number.find(e164(predicate.number));
      found != by_phone_number.end()) {
    cards.insert(cards.end(), found->second.begin(), found->second.end());
  }
  std::ranges::sort(cards);
  const auto [first, last] = std::ranges::unique(cards);
  cards.erase(first, last);
  return cards;
}

std::vector<std::size_t> AddressBookIndex::candidates(
    const EmailAddressPredicate& predicate) const {
  // The key is lowercased as in add. The list is already ascending and free of repeats, so it
  // needs no sorting.
  const auto found = by_email_address.find(text::ascii_lower(predicate.address));
  return found == by_email_address.end() ? std::vector<std::size_t>{} : found->second;
}

std::expected<AddressBookIndex, QueryError> read_address_book(const fs::path& folder,
                                                              const std::string& region) {
  std::error_code error;
  // A missing folder leaves `error` clear; it is set only when the folder's state cannot be
  // determined.
  if (!fs::exists(folder, error)) {
    if (error) return std::unexpected(QueryError{});
    return AddressBookIndex{};
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator entries(folder, error), end; !error && entries != end;
       entries.increment(error)) {
    if (is_vcard_file(*entries)) files.push_back(entries->path());
  }
  // A failed increment also ends the loop, so only this check tells a partial listing from a
  // complete one.
  if (error) return std::unexpected(QueryError{});
  // Directory iteration has no defined order; sorting makes the card positions repeatable.
  std::ranges::sort(files, {}, [](const fs::path& file) { return file.filename(); });

  AddressBookIndex book;
  for (const fs::path& file : files) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream.is_open()) return std::unexpected(QueryError{});
    const std::string content{std::istreambuf_iterator<char>(stream), {}};
    if (stream.bad()) return std::unexpected(QueryError{});
    for (const VcardContact& card : parse_vcards(content)) {
      StoredContact contact{name_parts(card), {}, card.email_addresses};
      for (const std::string& phone : card.phone_numbers) {
        // Not even kept as an unparsed number, which every phone query would parse again.
        if (is_too_long_for_a_phone_number(phone)) continue;
        contact.phone_numbers.push_back({phone, parse_phone_number(phone, region)});
      }
      book.add(std::move(contact));
    }
  }
  return book;
}

}  // namespace parlivo::contacts
