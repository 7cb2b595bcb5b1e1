#pragma once

#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/contacts/contacts_layer.hpp"

namespace parlivo::contacts::testing {

/// An address book held in memory that records what the code under test asks of it. Phone
/// numbers and e-mail addresses match by exact text, so tests see which text was queried.
class FakeContactsLayer final : public ContactsLayer {
 public:
  struct Contact {
    ContactNameParts name;
    std::vector<std::string> handles;
  };

  AuthorizationStatus status = AuthorizationStatus::not_determined;
  /// Returned in this order by every query that matches them.
  std::vector<Contact> contacts;
  /// Queries for these texts fail.
  std::vector<std::string> failing_queries;
  /// What the store does with an access request; by default it drops the completion uncalled.
  std::function<void(AccessCompletion&)> on_request_access = [](AccessCompletion&) {};
  /// When set, answers every query instead of `contacts` (for answers that change over time).
  std::function<std::vector<ContactNameParts>(const std::string& handle)> answer_query;

  /// Whether stores list every contact in one request; otherwise they only answer queries.
  bool lists_contacts = false;
  /// National numbers ("0" and nine digits) read as French ones, as a layer that knows the
  /// user's region would; other texts are left to their writing.
  bool reads_national_numbers = false;

  int stores_created = 0;
  /// Requests for every contact, and the keys of each.
  std::vector<std::vector<ContactKey>> contact_listings;
  /// "phone:" or "email:" followed by the queried text, in query order.
  std::vector<std::string> queries;
  /// Keys of every query, in query order.
  std::vector<std::vector<ContactKey>> queried_keys;

  AuthorizationStatus authorization_status() override { return status; }

  std::unique_ptr<ContactStore> new_store() override {
    ++stores_created;
    return std::make_unique<Store>(*this);
  }

  std::unique_ptr<PhoneNumber> phone_number_with_string_value(std::string_view text) override {
    // Texts without any digit make no phone number, as a chat's own name like "Famille".
    if (text.find_first_of("0123456789") == std::string_view::npos) return nullptr;
    return std::make_unique<Number>(std::string(text));
  }

  std::unique_ptr<ContactPredicate> predicate_matching_phone_number(
      const PhoneNumber& number) override {
    return std::make_unique<Predicate>("phone:", dynamic_cast<const Number&>(number).text);
  }

  std::unique_ptr<ContactPredicate> predicate_matching_email_address(
      std::string_view address) override {
    return std::make_unique<Predicate>("email:", std::string(address));
  }

  std::optional<std::string> international_phone_number(std::string_view text) override {
    std::string digits;
    for (const char c : text) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (!reads_national_numbers || !text.starts_with('0') || digits.size() != 10) {
      return std::nullopt;
    }
    return "+33" + digits.substr(1);
  }

 private:
  struct Number final : PhoneNumber {
    explicit Number(std::string text) : text(std::move(text)) {}
    std::string text;
  };

  struct Predicate final : ContactPredicate {
    Predicate(std::string kind, std::string text) : kind(std::move(kind)), text(std::move(text)) {}
    std::string kind;
    std::string text;
  };

  class Store final : public ContactStore {
   public:
    explicit Store(FakeContactsLayer& layer) : layer_(layer) {}

    void request_access(AccessCompletion completion) override {
      layer_.on_request_access(completion);
    }

    std::expected<std::vector<ContactNameParts>, QueryError> unified_contacts_matching(
        const ContactPredicate& predicate, std::span<const ContactKey> keys) override {
      const auto& wanted = dynamic_cast<const Predicate&>(predicate);
      layer_.queries.push_back(wanted.kind + wanted.text);
      layer_.queried_keys.emplace_back(keys.begin(), keys.end());
      if (std::ranges::find(layer_.failing_queries, wanted.text) != layer_.failing_queries.end()) {
        return std::unexpected(QueryError{});
      }
      if (layer_.answer_query) return layer_.answer_query(wanted.text);
      std::vector<ContactNameParts> found;
      for (const Contact& contact : layer_.contacts) {
        if (std::ranges::find(contact.handles, wanted.text) != contact.handles.end()) {
          found.push_back(contact.name);
        }
      }
      return found;
    }

    std::expected<std::vector<ContactCard>, QueryError> all_contacts(
        std::span<const ContactKey> keys) override {
      if (!layer_.lists_contacts) return std::unexpected(QueryError{});
      layer_.contact_listings.emplace_back(keys.begin(), keys.end());
      std::vector<ContactCard> cards;
      for (std::size_t i = 0; i < layer_.contacts.size(); ++i) {
        const Contact& contact = layer_.contacts[i];
        ContactCard card{.identifier = "card " + std::to_string(i), .name = contact.name};
        for (const std::string& handle : contact.handles) {
          (handle.contains('@') ? card.email_addresses : card.phone_numbers).push_back(handle);
        }
        cards.push_back(std::move(card));
      }
      return cards;
    }

   private:
    FakeContactsLayer& layer_;
  };
};

}  // namespace parlivo::contacts::testing
