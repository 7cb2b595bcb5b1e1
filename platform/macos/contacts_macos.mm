#include "platform/macos/contacts_macos.hpp"

#import <Contacts/Contacts.h>
#import <Foundation/Foundation.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Objective-C objects below live in C++ members and block captures; ARC retains and releases
// them with their owners, which manual reference counting could not do here.
#if !__has_feature(objc_arc)
#error "contacts_macos.mm must be compiled with -fobjc-arc"
#endif

namespace parlivo::contacts {

namespace {

/// Nil only for malformed UTF-8.
NSString* ns_string(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data()
                                  length:text.size()
                                encoding:NSUTF8StringEncoding];
}

std::string utf8(NSString* text) {
  const char* bytes = [text UTF8String];
  return bytes ? std::string(bytes) : std::string();
}

/// The framework's key for one field a query fetches.
id<CNKeyDescriptor> framework_key(ContactKey key) {
  switch (key) {
    case ContactKey::given_name:
      return CNContactGivenNameKey;
    case ContactKey::family_name:
      return CNContactFamilyNameKey;
    case ContactKey::phone_numbers:
      return CNContactPhoneNumbersKey;
    case ContactKey::email_addresses:
      return CNContactEmailAddressesKey;
  }
  return CNContactGivenNameKey;
}

NSArray<id<CNKeyDescriptor>>* framework_keys(std::span<const ContactKey> keys) {
  NSMutableArray<id<CNKeyDescriptor>>* keys_to_fetch =
      [NSMutableArray arrayWithCapacity:keys.size()];
  for (const ContactKey key : keys) [keys_to_fetch addObject:framework_key(key)];
  return keys_to_fetch;
}

/// The fetched fields of one contact; reading a key that was not fetched raises, so only the
/// fetched ones are read.
ContactCard card_of(CNContact* contact, std::span<const ContactKey> keys) {
  ContactCard card{.identifier = utf8([contact identifier])};
  for (const ContactKey key : keys) {
    switch (key) {
      case ContactKey::given_name:
        card.name.given_name = utf8([contact givenName]);
        break;
      case ContactKey::family_name:
        card.name.family_name = utf8([contact familyName]);
        break;
      case ContactKey::phone_numbers:
        for (CNLabeledValue<CNPhoneNumber*>* number in [contact phoneNumbers]) {
          card.phone_numbers.push_back(utf8([[number value] stringValue]));
        }
        break;
      case ContactKey::email_addresses:
        for (CNLabeledValue<NSString*>* address in [contact emailAddresses]) {
          card.email_addresses.push_back(utf8([address value]));
        }
        break;
    }
  }
  return card;
}

class FrameworkPhoneNumber final : public PhoneNumber {
 public:
  explicit FrameworkPhoneNumber(CNPhoneNumber* number) : number(number) {}
  CNPhoneNumber* number;
};

class FrameworkPredicate final : public ContactPredicate {
 public:
  explicit FrameworkPredicate(NSPredicate* predicate) : predicate(predicate) {}
  NSPredicate* predicate;
};

/// Every call below may come from a thread without an autorelease pool of its own (the export
/// and listing threads): each drains what it autoreleases before it returns, so nothing piles up
/// until the application quits.
class FrameworkContactStore final : public ContactStore {
 public:
  FrameworkContactStore() {
    @autoreleasepool {
      store_ = [CNContactStore new];
    }
  }

  FrameworkContactStore(const FrameworkContactStore&) = delete;
  FrameworkContactStore& operator=(const FrameworkContactStore&) = delete;

  ~FrameworkContactStore() override {
    @autoreleasepool {
      store_ = nil;
    }
  }

  void request_access(AccessCompletion completion) override {
    // A block copies what it captures and the completion can only be moved, so the block holds
    // it through a shared owner; when the framework releases the block without calling it, the
    // completion goes with it and the requester sees a refusal.
    auto pending = std::make_shared<AccessCompletion>(std::move(completion));
    @autoreleasepool {
      [store_ requestAccessForEntityType:CNEntityTypeContacts
                       completionHandler:^(BOOL granted, NSError* _Nullable error) {
                         (void)error;
                         if (*pending) std::exchange(*pending, nullptr)(granted == YES);
                       }];
    }
  }

  std::expected<std::vector<ContactNameParts>, QueryError> unified_contacts_matching(
      const ContactPredicate& predicate, std::span<const ContactKey> keys) override {
    const auto* framework_predicate = dynamic_cast<const FrameworkPredicate*>(&predicate);
    if (!framework_predicate) return std::unexpected(QueryError{});
    @autoreleasepool {
      NSError* error = nil;
      NSArray<CNContact*>* contacts =
          [store_ unifiedContactsMatchingPredicate:framework_predicate->predicate
                                       keysToFetch:framework_keys(keys)
                                             error:&error];
      if (contacts == nil) return std::unexpected(QueryError{});

      std::vector<ContactNameParts> found;
      for (CNContact* contact in contacts) found.push_back(card_of(contact, keys).name);
      return found;
    }
  }

  std::expected<std::vector<ContactCard>, QueryError> all_contacts(
      std::span<const ContactKey> keys) override {
    // One enumeration of the unified contacts with only the fields asked for: one request to
    // the contacts service for the whole listing.
    std::vector<ContactCard> cards;
    // A block captures C++ objects as const copies; it appends through a pointer instead.
    std::vector<ContactCard>* const listed = &cards;
    @autoreleasepool {
      CNContactFetchRequest* request =
          [[CNContactFetchRequest alloc] initWithKeysToFetch:framework_keys(keys)];
      NSError* error = nil;
      const BOOL done =
          [store_ enumerateContactsWithFetchRequest:request
                                              error:&error
                                         usingBlock:^(CNContact* contact, BOOL* stop) {
                                           (void)stop;
                                           listed->push_back(card_of(contact, keys));
                                         }];
      if (!done) return std::unexpected(QueryError{});
    }
    return cards;
  }

 private:
  CNContactStore* store_;
};

class FrameworkContactsLayer final : public ContactsLayer {
 public:
  AuthorizationStatus authorization_status() override {
    @autoreleasepool {
      return static_cast<AuthorizationStatus>(
          [CNContactStore authorizationStatusForEntityType:CNEntityTypeContacts]);
    }
  }

  std::unique_ptr<ContactStore> new_store() override {
    return std::make_unique<FrameworkContactStore>();
  }

  std::unique_ptr<PhoneNumber> phone_number_with_string_value(std::string_view text) override {
    @autoreleasepool {
      NSString* string_value = ns_string(text);
      if (string_value == nil) return nullptr;
      CNPhoneNumber* number = [CNPhoneNumber phoneNumberWithStringValue:string_value];
      if (number == nil) return nullptr;
      return std::make_unique<FrameworkPhoneNumber>(number);
    }
  }

  std::unique_ptr<ContactPredicate> predicate_matching_phone_number(
      const PhoneNumber& number) override {
    const auto* framework_number = dynamic_cast<const FrameworkPhoneNumber*>(&number);
    if (!framework_number) return nullptr;
    @autoreleasepool {
      NSPredicate* predicate =
          [CNContact predicateForContactsMatchingPhoneNumber:framework_number->number];
      if (predicate == nil) return nullptr;
      return std::make_unique<FrameworkPredicate>(predicate);
    }
  }

  std::unique_ptr<ContactPredicate> predicate_matching_email_address(
      std::string_view address) override {
    @autoreleasepool {
      NSString* email_address = ns_string(address);
      if (email_address == nil) return nullptr;
      NSPredicate* predicate = [CNContact predicateForContactsMatchingEmailAddress:email_address];
      if (predicate == nil) return nullptr;
      return std::make_unique<FrameworkPredicate>(predicate);
    }
  }
};

}  // namespace

std::shared_ptr<ContactsLayer> make_contacts_framework_layer() {
  return std::make_shared<FrameworkContactsLayer>();
}

}  // namespace parlivo::contacts
