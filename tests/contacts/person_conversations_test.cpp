#include "core/contacts/person_conversations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/contacts/contact_finder.hpp"
#include "core/contacts/contacts.hpp"
#include "tests/contacts/fake_contacts_layer.hpp"

namespace parlivo::contacts {
namespace {

using ::testing::ElementsAre;
using testing::FakeContactsLayer;
using ::testing::IsEmpty;

/// One chat as the store lists it: a one-to-one chat has a handle, a group its members.
struct Chat {
  std::string id;
  std::string title;
  std::optional<std::string> handle = std::nullopt;
  std::vector<std::string> members = {};
};

std::vector<ConversationSummary> listing(ContactsLayer* layer, const std::vector<Chat>& chats) {
  std::vector<ConversationSummary> summaries;
  std::vector<std::vector<std::string>> members;
  std::vector<std::optional<std::string>> handles;
  for (const Chat& chat : chats) {
    summaries.push_back({chat.id, chat.title, !chat.members.empty()});
    members.push_back(chat.members);
    handles.push_back(chat.handle);
  }
  return person_listing(layer, std::move(summaries), members, handles);
}

Chat one_to_one(std::string id, std::string handle) {
  return {std::move(id), handle, handle};
}

Chat group(std::string id, std::vector<std::string> members) {
  std::string title;
  for (const std::string& member : members) title += (title.empty() ? "" : ", ") + member;
  return {std::move(id), title, std::nullopt, std::move(members)};
}

FakeContactsLayer address_book(AuthorizationStatus status) {
  FakeContactsLayer layer;
  layer.status = status;
  layer.lists_contacts = true;
  layer.reads_national_numbers = true;
  layer.contacts = {{{"Marie", "Petit"}, {"+33611223344", "marie@example.fr"}}};
  return layer;
}

struct ListingCase {
  const char* name;
  AuthorizationStatus status;
  std::vector<Chat> chats;
  std::vector<ConversationSummary> expected;
};

TEST(PersonListing, PutsOnePersonsOneToOneChatsTogether) {
  using enum AuthorizationStatus;
  const ListingCase cases[] = {
      {"SMS and iMessage of one number",
       not_determined,
       {one_to_one("9", "+33612345678"), one_to_one("4", "+33612345678")},
       {{"9,4", "+33612345678", false, {"+33612345678"}}}},
      {"one number in national and international form, spaced or not",
       not_determined,
       {one_to_one("9", "06 12 34 56 78"), one_to_one("5", "lea@example.fr"),
        one_to_one("4", "+33 6 12 34 56 78"), one_to_one("2", "+33612345678")},
       {{"9,4,2", "06 12 34 56 78", false, {"06 12 34 56 78", "+33 6 12 34 56 78", "+33612345678"}},
        {"5", "lea@example.fr", false}}},
      {"two e-mail spellings differing in case",
       not_determined,
       {one_to_one("3", "Lea@Example.fr"), one_to_one("1", "lea@example.fr")},
       {{"3,1", "Lea@Example.fr", false, {"Lea@Example.fr", "lea@example.fr"}}}},
      {"a number and an address of one card, with contacts access",
       authorized,
       {one_to_one("8", "marie@example.fr"), one_to_one("6", "+33 6 00 00 00 00"),
        one_to_one("2", "06 11 22 33 44")},
       {{"8,2", "Marie Petit", false, {"marie@example.fr", "06 11 22 33 44"}},
        {"6", "+33 6 00 00 00 00", false}}},
      {"a number and an address of one card, without contacts access",
       denied,
       {one_to_one("8", "marie@example.fr"), one_to_one("2", "+33611223344")},
       {{"8", "marie@example.fr", false}, {"2", "+33611223344", false}}},
      {"two groups of the same people stay two",
       authorized,
       {group("7", {"+33612345678", "+33611223344"}), group("3", {"+33612345678", "+33611223344"})},
       {{"7", "+33612345678, Marie Petit", true}, {"3", "+33612345678, Marie Petit", true}}},
      {"a one-to-one chat and a group sharing its member stay apart",
       not_determined,
       {one_to_one("7", "+33612345678"), group("3", {"+33612345678", "lea@example.fr"}),
        one_to_one("1", "lea@example.fr")},
       {{"7", "+33612345678", false},
        {"3", "+33612345678, lea@example.fr", true},
        {"1", "lea@example.fr", false}}},
      {"a merged entry takes the place of its newest chat",
       not_determined,
       {one_to_one("9", "a@example.fr"), one_to_one("8", "+33700000000"),
        one_to_one("7", "b@example.fr"), one_to_one("2", "+33700000000")},
       {{"9", "a@example.fr", false},
        {"8,2", "+33700000000", false, {"+33700000000"}},
        {"7", "b@example.fr", false}}},
      {"texts that are no address are compared as written",
       not_determined,
       {one_to_one("5", "urn:biz:12"), one_to_one("4", "12"), one_to_one("3", "urn:biz:12")},
       {{"5,3", "urn:biz:12", false, {"urn:biz:12"}}, {"4", "12", false}}},
      {"empty and blank handles are no one's address",
       authorized,
       {one_to_one("6", ""), one_to_one("5", ""), one_to_one("4", " "), one_to_one("3", " ")},
       {{"6", "", false}, {"5", "", false}, {"4", " ", false}, {"3", " ", false}}},
  };
  for (const ListingCase& c : cases) {
    FakeContactsLayer layer = address_book(c.status);
    EXPECT_EQ(listing(&layer, c.chats), c.expected) << c.name;
  }
}

TEST(PersonListing, ANumberOnTheCardsOfTwoPeopleJoinsNeither) {
  FakeContactsLayer layer = address_book(AuthorizationStatus::authorized);
  layer.contacts = {
      {{"Maman", ""}, {"+33611111111", "01 45 67 89 00", "famille@example.fr"}},
      {{"Papa", ""}, {"+33622222222", "+33 1 45 67 89 00", "Famille@Example.fr"}},
      // The same person on two cards is still one person.
      {{"Léa", "Martin"}, {"+33633333333"}},
      {{"Léa", "Martin"}, {"+33633333333", "lea@example.fr"}},
  };
  EXPECT_EQ(
      listing(&layer, {one_to_one("9", "+33145678900"), one_to_one("8", "+33611111111"),
                       one_to_one("7", "famille@example.fr"), one_to_one("6", "+33622222222"),
                       one_to_one("5", "+33633333333"), one_to_one("4", "+33 1 45 67 89 00")}),
      (std::vector<ConversationSummary>{
          {"9,4", "+33145678900", false, {"+33145678900", "+33 1 45 67 89 00"}},
          {"8", "Maman", false},
          {"7", "famille@example.fr", false},
          {"6", "Papa", false},
          {"5", "Léa Martin", false}}));
  const auto finder = ContactFinder::open(layer);
  ASSERT_TRUE(finder);
  EXPECT_EQ(finder->find("+33145678900"), std::nullopt);
  EXPECT_EQ(finder->find("FAMILLE@example.fr"), std::nullopt);
  EXPECT_EQ(finder->find("+33633333333"), (ContactMatch{"Léa Martin", "card 2"}));
  EXPECT_THAT(layer.queries, IsEmpty());
}

TEST(PersonListing, WithoutAContactsLayerNumbersAreComparedAsWritten) {
  EXPECT_EQ(listing(nullptr, {one_to_one("3", "+33 6 12 34 56 78"),
                              one_to_one("2", "06 12 34 56 78"), one_to_one("1", "+33612345678")}),
            (std::vector<ConversationSummary>{
                {"3,1", "+33 6 12 34 56 78", false, {"+33 6 12 34 56 78", "+33612345678"}},
                {"2", "06 12 34 56 78", false}}));
}

TEST(ContactFinder, ReadsTheAddressBookOnceWhateverTheNumberOfHandles) {
  for (const int handles : {3, 300}) {
    FakeContactsLayer layer = address_book(AuthorizationStatus::authorized);
    const auto finder = ContactFinder::open(layer);
    ASSERT_TRUE(finder);
    for (int i = 0; i < handles; ++i) {
      EXPECT_EQ(finder->find("+336" + std::to_string(10'000'000 + i)), std::nullopt);
    }
    EXPECT_EQ(finder->find("Marie@Example.fr"), (ContactMatch{"Marie Petit", "card 0"}));
    EXPECT_EQ(finder->find("06 11 22 33 44"), (ContactMatch{"Marie Petit", "card 0"}));
    EXPECT_EQ(layer.stores_created, 1) << handles;
    EXPECT_THAT(layer.contact_listings,
                ElementsAre(ElementsAre(ContactKey::given_name, ContactKey::family_name,
                                        ContactKey::phone_numbers, ContactKey::email_addresses)));
    EXPECT_THAT(layer.queries, IsEmpty()) << handles;
  }
}

TEST(ContactFinder, QueriesAHandleAloneOnlyWhereTheOnePassMatchCannotDecide) {
  FakeContactsLayer layer = address_book(AuthorizationStatus::authorized);
  layer.reads_national_numbers = false;
  // A number the layer places in no country: it may be any handle ending with its digits.
  layer.contacts.push_back({{"Paul", "Dupont"}, {"01 23 45 67 89"}});
  const auto finder = ContactFinder::open(layer);
  ASSERT_TRUE(finder);
  EXPECT_EQ(finder->find("+33611223344"), (ContactMatch{"Marie Petit", "card 0"}));
  EXPECT_EQ(finder->find("+33799999999"), std::nullopt);
  EXPECT_EQ(finder->find("Famille"), std::nullopt);
  EXPECT_THAT(layer.queries, IsEmpty());

  // Queried alone: a national number the layer cannot read, and a handle ending with the
  // digits of the card's unplaced number. Such a query tells the name, not the card.
  EXPECT_EQ(finder->find("06 11 22 33 44"), std::nullopt);
  EXPECT_EQ(finder->find("+33123456789"), std::nullopt);
  EXPECT_EQ(finder->find("01 23 45 67 89"), (ContactMatch{"Paul Dupont", ""}));
  EXPECT_THAT(layer.queries,
              ElementsAre("phone:06 11 22 33 44", "phone:+33123456789", "phone:01 23 45 67 89"));
}

TEST(ContactFinder, WithoutAccessOpensNothing) {
  FakeContactsLayer layer = address_book(AuthorizationStatus::denied);
  EXPECT_EQ(ContactFinder::open(layer), nullptr);
  EXPECT_EQ(layer.stores_created, 0);
}

TEST(ContactFinder, QueriesHandleByHandleWhenTheLayerCannotListItsContacts) {
  FakeContactsLayer layer = address_book(AuthorizationStatus::authorized);
  layer.lists_contacts = false;
  const auto finder = ContactFinder::open(layer);
  ASSERT_TRUE(finder);
  EXPECT_FALSE(finder->knows_cards());
  EXPECT_EQ(finder->find("+33611223344"), (ContactMatch{"Marie Petit", ""}));
  EXPECT_THAT(layer.queries, ElementsAre("phone:+33611223344"));
}

TEST(WrittenInternationalNumber, ReadsOnlyNumbersWrittenWithTheirCountryCode) {
  const struct {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"+33612345678", "+33612345678"},
      {"+33 6 12-34.56/78", "+33612345678"},
      {"+1 (415) 555 0100", "+14155550100"},
      {"06 12 34 56 78", std::nullopt},
      {"+33 6 12 34 56 78 poste 2", std::nullopt},
      {"+", std::nullopt},
      {"lea@example.fr", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(written_international_number(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace parlivo::contacts
