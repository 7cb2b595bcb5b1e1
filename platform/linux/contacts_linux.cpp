#include "platform/linux/contacts_linux.hpp"

#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/text.hpp"
#include "platform/linux/vcard.hpp"

namespace parlivo::contacts {

namespace {

namespace fs = std::filesystem;
namespace pn = i18n::phonenumbers;
using pn::PhoneNumberUtil;

const PhoneNumberUtil& phone_util() {
  return *PhoneNumberUtil::GetInstance();
}

/// libphonenumber's own limit on the text it parses, in bytes as it counts them. The library
/// refuses a longer text too, but only after work that grows faster than the text does: a card
/// or a handle of a million digits would hold the listing for minutes.
constexpr std::size_t kMaxPhoneNumberTextSize = 250;

bool is_too_long_for_a_phone_number(std::string_view text) {
  return text.size() > kMaxPhoneNumberTextSize;
}

std::optional<pn::PhoneNumber> parse_phone_number(const std::string& text,
                                                  const std::string& region) {
  if (is_too_long_for_a_phone_number(text)) return std::nullopt;
  pn::PhoneNumber number;
  if (phone_util().Parse(text, region, &number) != PhoneNumberUtil::NO_PARSING_ERROR) {
    return std::nullopt;
  }
  return number;
}

/// Same subscriber number; a number that merely ends like another (SHORT_NSN_MATCH) is not it.
bool is_same_number(PhoneNumberUtil::MatchType match) {
  return match == PhoneNumberUtil::EXACT_MATCH || match == PhoneNumberUtil::NSN_MATCH;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, {}, [](char c) { return ascii_lower(c); }, [](char c) { return ascii_lower(c); });
}

class ParsedPhoneNumber final : public PhoneNumber {
 public:
  explicit ParsedPhoneNumber(pn::PhoneNumber number) : number(std::move(number)) {}
  pn::PhoneNumber number;
};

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

  bool matches(const PhoneNumberPredicate& predicate) const {
    return std::ranges::any_of(phone_numbers, [&](const StoredPhoneNumber& phone) {
      return is_same_number(
          phone.parsed ? phone_util().IsNumberMatch(predicate.number, *phone.parsed)
                       : phone_util().IsNumberMatchWithOneString(predicate.number, phone.text));
    });
  }

  bool matches(const EmailAddressPredicate& predicate) const {
    return std::ranges::any_of(email_addresses, [&](const std::string& address) {
      return equal_ignoring_ascii_case(address, predicate.address);
    });
  }
};

std::string e164(const pn::PhoneNumber& number) {
  std::string formatted;
  phone_util().Format(number, PhoneNumberUtil::E164, &formatted);
  return formatted;
}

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

  void add(StoredContact contact) {
    const std::size_t index = contacts.size();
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

  /// Cards that may match, in address-book order; each still has to be checked.
  std::vector<std::size_t> candidates(const PhoneNumberPredicate& predicate) const {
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

  std::vector<std::size_t> candidates(const EmailAddressPredicate& predicate) const {
    const auto found = by_email_address.find(text::ascii_lower(predicate.address));
    return found == by_email_address.end() ? std::vector<std::size_t>{} : found->second;
  }
};

/// A card without a structured name (allowed since vCard 4.0) is known by its formatted name.
ContactNameParts name_parts(const VcardContact& card) {
  if (text::is_blank(card.given_name) && text::is_blank(card.family_name)) {
    return {card.formatted_name, {}};
  }
  return {card.given_name, card.family_name};
}

bool is_vcard_file(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.is_regular_file(error) &&
         equal_ignoring_ascii_case(entry.path().extension().native(), ".vcf");
}

/// Every card of the folder's vCard files, files in name order and cards in file order. A
/// missing folder is an empty address book; an unreadable one, or file, is an error.
std::expected<AddressBookIndex, QueryError> read_address_book(const fs::path& folder,
                                                              const std::string& region) {
  std::error_code error;
  if (!fs::exists(folder, error)) {
    if (error) return std::unexpected(QueryError{});
    return AddressBookIndex{};
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator entries(folder, error), end; !error && entries != end;
       entries.increment(error)) {
    if (is_vcard_file(*entries)) files.push_back(entries->path());
  }
  if (error) return std::unexpected(QueryError{});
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

/// The remembered status; a missing or unreadable file means the user was never asked.
AuthorizationStatus read_authorization_status(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  int value = -1;
  if (!(stream >> value) || value < 0 || value > 4) return AuthorizationStatus::not_determined;
  return static_cast<AuthorizationStatus>(value);
}

/// Written under a temporary name and renamed, so that a crash never leaves half a status.
bool save_authorization_status(const fs::path& file, AuthorizationStatus status) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return false;
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream << static_cast<int>(status) << '\n';
    stream.close();
    if (!stream) {
      fs::remove(temporary, error);
      return false;
    }
  }
  fs::rename(temporary, file, error);
  if (error) {
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

bool grants_access(AuthorizationStatus status) {
  return status == AuthorizationStatus::authorized || status == AuthorizationStatus::limited;
}

/// The user's one question. Requests that come while it is open wait for its answer instead
/// of opening a second one, whose answer could overwrite the first; a request that comes once
/// an answer is remembered takes it without asking. Shared by every store of a layer; its
/// requests may come from several threads.
class ConsentQuestion : public std::enable_shared_from_this<ConsentQuestion> {
 public:
  ConsentQuestion(fs::path authorization_file, ConsentPrompt prompt)
      : authorization_file_(std::move(authorization_file)), prompt_(std::move(prompt)) {}

  void request(AccessCompletion completion) {
    {
      std::unique_lock lock(mutex_);
      const AuthorizationStatus status = read_authorization_status(authorization_file_);
      if (status != AuthorizationStatus::not_determined) {
        // Like the system prompt, the question is asked once; a refusal stands until the file
        // goes.
        lock.unlock();
        completion(grants_access(status));
        return;
      }
      // Without a window there is no one to ask: the completion is dropped, which is a
      // refusal, and nothing is remembered so that the window asks next time.
      if (!prompt_) return;
      waiting_.push_back(std::move(completion));
      if (asking_) return;
      asking_ = true;
    }
    // The prompt may drop its answer unanswered (the question closed): the waiting requests
    // are then refused, and the next request asks again.
    struct Answer {
      std::shared_ptr<ConsentQuestion> question;
      bool given = false;
      ~Answer() {
        if (!given) question->settle(std::nullopt);
      }
    };
    auto answer = std::make_shared<Answer>(shared_from_this());
    prompt_([answer](bool granted) {
      if (std::exchange(answer->given, true)) return;
      answer->question->settle(granted);
    });
  }

 private:
  void settle(std::optional<bool> granted) {
    std::vector<AccessCompletion> waiting;
    bool remembered = false;
    {
      const std::lock_guard lock(mutex_);
      if (granted) {
        // Access that could not be remembered would not be seen by the next listing.
        remembered = save_authorization_status(
            authorization_file_,
            *granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied);
      }
      waiting.swap(waiting_);
      asking_ = false;
    }
    if (!granted) return;  // dropping the completions refuses them
    for (AccessCompletion& completion : waiting) completion(*granted && remembered);
  }

  const fs::path authorization_file_;
  const ConsentPrompt prompt_;
  std::mutex mutex_;
  std::vector<AccessCompletion> waiting_;
  bool asking_ = false;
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

/// An absolute folder from the environment variable, or HOME joined with `fallback`.
std::optional<fs::path> user_folder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && fs::path(value).is_absolute()) {
    return fs::path(value);
  }
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    return fs::path(home) / fallback;
  }
  return std::nullopt;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<AddressBookLocation> user_address_book_location() {
  const auto data = user_folder("XDG_DATA_HOME", ".local/share");
  const auto config = user_folder("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return std::nullopt;
  return AddressBookLocation{*data / "parlivo" / "contacts",
                             *config / "parlivo" / "contacts-authorization"};
}

std::string region_of_locale(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  const auto underscore = locale.find('_');
  if (underscore == std::string_view::npos) return "ZZ";
  const std::string_view territory = locale.substr(underscore + 1);
  if (territory.size() != 2 || !std::ranges::all_of(territory, is_ascii_letter)) return "ZZ";
  std::string region(territory);
  std::ranges::transform(region, region.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return region;
}

std::string user_phone_region() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(variable); value && *value) return region_of_locale(value);
  }
  return "ZZ";
}

std::shared_ptr<ContactsLayer> make_address_book_contacts_layer(AddressBookLocation location,
                                                                std::string phone_region,
                                                                ConsentPrompt prompt) {
  return std::make_shared<AddressBookContactsLayer>(std::move(location), std::move(phone_region),
                                                    std::move(prompt));
}

}  // namespace parlivo::contacts
