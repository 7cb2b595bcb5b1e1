#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/contacts/contacts.hpp"
#include "tests/contacts/fake_contacts_layer.hpp"

namespace parlivo::contacts {
namespace {

using ::testing::ElementsAre;
using testing::FakeContactsLayer;
using ::testing::IsEmpty;

std::vector<ConversationSummary> conversations(std::vector<std::string> titles) {
  std::vector<ConversationSummary> list;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    list.push_back({std::to_string(100 - i), std::move(titles[i]), i % 2 == 1});
  }
  return list;
}

std::vector<std::string> titles_of(const std::vector<ConversationSummary>& list) {
  std::vector<std::string> titles;
  for (const auto& conversation : list) titles.push_back(conversation.title);
  return titles;
}

FakeContactsLayer granted_layer() {
  FakeContactsLayer layer;
  layer.status = AuthorizationStatus::authorized;
  return layer;
}

struct DisplayNameCase {
  ContactNameParts parts;
  std::string expected;
};

TEST(DisplayName, JoinsGivenAndFamilyAndTrimsUnicodeWhiteSpace) {
  const DisplayNameCase cases[] = {
      {{"Léa", "Martin"}, "Léa Martin"},
      {{"", "Dupont"}, "Dupont"},
      {{"Léa", ""}, "Léa"},
      {{"\u00A0Léa", "Martin\u3000"}, "Léa Martin"},
      {{"Jean Paul", "de la Tour"}, "Jean Paul de la Tour"},
      {{"", ""}, ""},
      {{"\u2003", "\t"}, ""},
  };
  for (const auto& [parts, expected] : cases) {
    EXPECT_EQ(display_name(parts), expected) << parts.given_name << "|" << parts.family_name;
  }
}

TEST(LookupContactName, TakesTheFirstMatchingContactWithAUsableName) {
  FakeContactsLayer layer = granted_layer();
  layer.contacts = {
      {{"", ""}, {"+33612345678"}},
      {{"\u00A0", " "}, {"+33612345678"}},
      {{"", "Dupont"}, {"+33612345678"}},
      {{" ", "Dupont"}, {"+33612345678"}},  // the same person twice
  };
  const auto store = layer.new_store();
  EXPECT_EQ(lookup_contact_name(layer, *store, "+33612345678"), "Dupont");
  EXPECT_THAT(layer.queried_keys,
              ElementsAre(ElementsAre(ContactKey::given_name, ContactKey::family_name)));
}

TEST(LookupContactName, ANumberOfTwoPeopleNamesNeither) {
  FakeContactsLayer layer = granted_layer();
  layer.contacts = {
      {{"", ""}, {"+33145678900"}},
      {{"Maman", ""}, {"+33145678900", "+33611111111"}},
      {{"Papa", ""}, {"+33145678900"}},
  };
  const auto store = layer.new_store();
  EXPECT_EQ(lookup_contact_name(layer, *store, "+33145678900"), std::nullopt);
  EXPECT_EQ(lookup_contact_name(layer, *store, "+33611111111"), "Maman");
}

TEST(LookupContactName, GivesNothingWhenNoMatchHasAName) {
  FakeContactsLayer layer = granted_layer();
  layer.contacts = {{{"", ""}, {"+33612345678"}}};
  const auto store = layer.new_store();
  EXPECT_EQ(lookup_contact_name(layer, *store, "+33612345678"), std::nullopt);
  EXPECT_EQ(lookup_contact_name(layer, *store, "+33700000000"), std::nullopt);
}

TEST(LookupContactName, AnAtSignAnywhereMakesTheWholeTextAnEmailAddress) {
  FakeContactsLayer layer = granted_layer();
  const auto store = layer.new_store();
  for (const char* handle : {"lea@example.com", "+33612345678, lea@example.com", "@", "a@"}) {
    lookup_contact_name(layer, *store, handle);
  }
  lookup_contact_name(layer, *store, "+33 6 12 34 56 78");
  EXPECT_THAT(layer.queries,
              ElementsAre("email:lea@example.com", "email:+33612345678, lea@example.com", "email:@",
                          "email:a@", "phone:+33 6 12 34 56 78"));
}

TEST(LookupContactName, ATextThatMakesNoPhoneNumberIsNotQueried) {
  FakeContactsLayer layer = granted_layer();
  const auto store = layer.new_store();
  EXPECT_EQ(lookup_contact_name(layer, *store, "Famille"), std::nullopt);
  EXPECT_THAT(layer.queries, IsEmpty());
}

TEST(ResolveContactNames, ReplacesHandleTitlesAndKeepsEverythingElse) {
  FakeContactsLayer layer = granted_layer();
  layer.contacts = {
      {{"Léa", "Martin"}, {"+33612345678", "lea@example.com"}},
      {{"Paul", ""}, {"+33700000000"}},
  };
  // A chat's own name is looked up too: here one that happens to be a contact's address.
  auto list = conversations({"+33612345678", "Famille", "lea@example.com", "+33612345678",
                             "+33612345678, +33700000000", "+15550000000"});
  const auto before = list;

  resolve_contact_names(layer, list);

  EXPECT_THAT(titles_of(list), ElementsAre("Léa Martin", "Famille", "Léa Martin", "Léa Martin",
                                           "+33612345678, +33700000000", "+15550000000"));
  ASSERT_EQ(list.size(), before.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, before[i].id);
    EXPECT_EQ(list[i].is_group, before[i].is_group);
  }
  EXPECT_EQ(layer.stores_created, 1);
}

TEST(ResolveContactNames, QueriesEveryEntryEvenForRepeatedTitles) {
  FakeContactsLayer layer = granted_layer();
  auto list = conversations({"+33612345678", "+33612345678", "lea@example.com"});
  resolve_contact_names(layer, list);
  EXPECT_THAT(layer.queries,
              ElementsAre("phone:+33612345678", "phone:+33612345678", "email:lea@example.com"));
}

TEST(ResolveContactNames, LaterResultForAnEqualTitleReplacesTheEarlierOne) {
  FakeContactsLayer layer = granted_layer();
  std::vector<std::vector<ContactNameParts>> answers = {{{"Ancien", "Nom"}}, {}, {{"Nouveau", ""}}};
  layer.answer_query = [&answers, call = std::size_t{0}](const std::string&) mutable {
    return answers[call++];
  };
  auto list = conversations({"+33612345678", "+33612345678", "+33612345678"});
  resolve_contact_names(layer, list);
  // Titles change only after every lookup, so all three show the last name found.
  EXPECT_THAT(titles_of(list), ElementsAre("Nouveau", "Nouveau", "Nouveau"));
}

TEST(ResolveContactNames, AFailingQueryLeavesOnlyItsTitle) {
  FakeContactsLayer layer = granted_layer();
  layer.contacts = {{{"Léa", "Martin"}, {"+33612345678", "+33700000000"}}};
  layer.failing_queries = {"+33700000000"};
  auto list = conversations({"+33700000000", "+33612345678"});
  resolve_contact_names(layer, list);
  EXPECT_THAT(titles_of(list), ElementsAre("+33700000000", "Léa Martin"));
}

TEST(ResolveContactNames, WithoutAccessCreatesNoStoreAndQueriesNothing) {
  for (const auto status : {AuthorizationStatus::not_determined, AuthorizationStatus::restricted,
                            AuthorizationStatus::denied}) {
    FakeContactsLayer layer;
    layer.status = status;
    layer.contacts = {{{"Léa", "Martin"}, {"+33612345678"}}};
    int requests = 0;
    layer.on_request_access = [&requests](AccessCompletion&) { ++requests; };
    auto list = conversations({"+33612345678"});

    resolve_contact_names(layer, list);

    EXPECT_THAT(titles_of(list), ElementsAre("+33612345678")) << static_cast<int>(status);
    EXPECT_EQ(layer.stores_created, 0);
    EXPECT_THAT(layer.queries, IsEmpty());
    EXPECT_EQ(requests, 0);
  }
}

TEST(ResolveContactNames, LimitedAccessCountsAsGranted) {
  FakeContactsLayer layer;
  layer.status = AuthorizationStatus::limited;
  layer.contacts = {{{"Léa", "Martin"}, {"+33612345678"}}};
  auto list = conversations({"+33612345678"});
  resolve_contact_names(layer, list);
  EXPECT_THAT(titles_of(list), ElementsAre("Léa Martin"));
}

TEST(ResolveContactNames, AnEmptyListMakesNoQuery) {
  FakeContactsLayer layer = granted_layer();
  std::vector<ConversationSummary> list;
  resolve_contact_names(layer, list);
  EXPECT_THAT(list, IsEmpty());
  EXPECT_THAT(layer.queries, IsEmpty());
}

}  // namespace
}  // namespace parlivo::contacts
