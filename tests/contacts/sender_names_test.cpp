#include "core/contacts/sender_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

FakeContactsLayer layer_with_book(AuthorizationStatus status = AuthorizationStatus::authorized) {
  FakeContactsLayer layer;
  layer.status = status;
  layer.contacts = {
      {{"Léa", "Martin"}, {"+33611111111", "lea@example.com"}},
      {{"Thomas", "Dubois"}, {"+33622222222"}},
      {{"Marie", "Petit"}, {"+33633333333"}},
      {{"Marie", "Petit"}, {"+33644444444"}},
  };
  return layer;
}

std::vector<ChatMessage> messages_from(const std::vector<std::string>& senders) {
  std::vector<ChatMessage> messages;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    messages.push_back({senders[i], "message " + std::to_string(i), {}, {}});
  }
  return messages;
}

std::vector<std::string> senders_of(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> senders;
  for (const ChatMessage& message : messages) senders.emplace_back(message.sender);
  return senders;
}

TEST(HandleLabels, NamesWhereFoundAndHandlesOfHomonymsOrTakenNames) {
  const struct {
    const char* what;
    std::vector<NamedHandle> handles;
    std::vector<std::string_view> taken;
    std::vector<std::string> labels;
  } cases[] = {
      {"names and a handle without contact",
       {{"+33611111111", "Léa Martin"}, {"+33699999999", std::nullopt}},
       {},
       {"Léa Martin", "+33699999999"}},
      {"two handles, one name",
       {{"+33633333333", "Marie Petit"}, {"+33644444444", "Marie Petit"}, {"+336", "Léa"}},
       {},
       {"Marie Petit (+33633333333)", "Marie Petit (+33644444444)", "Léa"}},
      {"a name that is the user's own name",
       {{"+33611111111", "Moi"}, {"+33622222222", "Thomas"}},
       {"Moi"},
       {"Moi (+33611111111)", "Thomas"}},
      {"a name that reads as another handle; the handle stays as it is",
       {{"+33611111111", "+33699999999"}, {"+33699999999", std::nullopt}},
       {},
       {"+33699999999 (+33611111111)", "+33699999999"}},
      {"nothing found", {{"a@b.fr", std::nullopt}}, {"Moi"}, {"a@b.fr"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle_labels(c.handles, c.taken), c.labels) << c.what;
  }
}

TEST(SingleLineName, BreaksAndControlsBecomeOneSpace) {
  EXPECT_EQ(single_line_name("Léa Martin"), "Léa Martin");
  EXPECT_EQ(single_line_name("Léa\r\nMartin"), "Léa Martin");
  EXPECT_EQ(single_line_name("Léa\n[01/01/2020, 00:00:00] Moi"), "Léa [01/01/2020, 00:00:00] Moi");
  EXPECT_EQ(single_line_name("Léa\u2028Martin\u2029\u0085"), "Léa Martin");
  EXPECT_EQ(single_line_name("\tLéa\x01"), "Léa");
  EXPECT_EQ(single_line_name("\n\x7F"), "");
}

TEST(NameSenders, OneStoreAndOneLookupPerDistinctHandle) {
  FakeContactsLayer layer = layer_with_book();
  std::vector<std::string> senders;
  for (int i = 0; i < 300; ++i) {
    senders.push_back(i % 3 == 0 ? "+33611111111" : i % 3 == 1 ? "Moi" : "+33699999999");
  }
  auto messages = messages_from(senders);

  name_senders(layer, messages, "Moi");

  EXPECT_EQ(layer.stores_created, 1);
  EXPECT_THAT(layer.queries, ElementsAre("phone:+33611111111", "phone:+33699999999"));
  const auto senders_after = senders_of(messages);
  EXPECT_THAT(std::vector(senders_after.begin(), senders_after.begin() + 3),
              ElementsAre("Léa Martin", "Moi", "+33699999999"));
  EXPECT_EQ(std::ranges::count(senders_after, "Léa Martin"), 100);
  EXPECT_EQ(messages[4].text, "message 4");
}

TEST(NameSenders, AStopRequestEndsTheLookupsAndLeavesTheSenders) {
  FakeContactsLayer layer = layer_with_book();
  const std::vector<std::string> senders = {"+33611111111", "+33622222222", "+33633333333"};
  auto messages = messages_from(senders);

  // The stop comes while the first lookup is under way, as a cancel from the page would.
  name_senders(layer, messages, "Moi", [&layer] { return !layer.queries.empty(); });

  EXPECT_THAT(layer.queries, ElementsAre("phone:+33611111111"));
  EXPECT_EQ(senders_of(messages), senders);
}

TEST(NameSenders, WritesNamesKeepsTheUserAndTellsHomonymsApart) {
  FakeContactsLayer layer = layer_with_book();
  // The user's own lines keep the form's name even when it is a contact's number; an empty
  // sender (no handle) is not looked up.
  auto messages = messages_from({"+33633333333", "+33622222222", "lea@example.com", "+33644444444",
                                 "+33622222222", "", "+33611111111", "+33699999999"});

  name_senders(layer, messages, "+33611111111");

  EXPECT_THAT(senders_of(messages),
              ElementsAre("Marie Petit (+33633333333)", "Thomas Dubois", "Léa Martin",
                          "Marie Petit (+33644444444)", "Thomas Dubois", "", "+33611111111",
                          "+33699999999"));
  EXPECT_THAT(layer.queries,
              ElementsAre("phone:+33633333333", "phone:+33622222222", "email:lea@example.com",
                          "phone:+33644444444", "phone:+33699999999"));
}

TEST(NameSenders, AContactNamedAsTheUserIsToldApartEvenWhenTheUserDoesNotWrite) {
  FakeContactsLayer layer = layer_with_book();
  layer.contacts.push_back({{"Moi", ""}, {"+33655555555"}});
  auto with_user = messages_from({"+33655555555", "Moi"});
  auto without_user = messages_from({"+33655555555"});
  name_senders(layer, with_user, "Moi");
  name_senders(layer, without_user, "Moi");
  EXPECT_THAT(senders_of(with_user), ElementsAre("Moi (+33655555555)", "Moi"));
  EXPECT_THAT(senders_of(without_user), ElementsAre("Moi (+33655555555)"));
}

TEST(NameSenders, OnePersonsNumberAndAddressAreWrittenAlike) {
  FakeContactsLayer layer = layer_with_book();
  layer.lists_contacts = true;
  auto messages =
      messages_from({"lea@example.com", "+33611111111", "Moi", "+33633333333", "+33644444444"});
  name_senders(layer, messages, "Moi");
  EXPECT_THAT(senders_of(messages),
              ElementsAre("Léa Martin", "Léa Martin", "Moi", "Marie Petit (+33633333333)",
                          "Marie Petit (+33644444444)"));
  EXPECT_THAT(layer.queries, IsEmpty());
}

TEST(NameSenders, ANumberOnTheCardsOfTwoPeopleKeepsItsHandle) {
  for (const bool lists_contacts : {true, false}) {
    FakeContactsLayer layer = layer_with_book();
    layer.lists_contacts = lists_contacts;
    layer.contacts.push_back({{"Maman", ""}, {"+33145678900", "+33655555555"}});
    layer.contacts.push_back({{"Papa", ""}, {"+33145678900"}});
    auto messages = messages_from({"+33655555555", "+33145678900", "Moi", "+33622222222"});
    name_senders(layer, messages, "Moi");
    EXPECT_THAT(senders_of(messages), ElementsAre("Maman", "+33145678900", "Moi", "Thomas Dubois"))
        << lists_contacts;
  }
}

TEST(WritePersonSenders, OneAddressIsWrittenByItsFirstHandle) {
  FakeContactsLayer layer;
  layer.reads_national_numbers = true;
  auto messages = messages_from({"+33 6 11 11 11 11", "Moi", "+33611111111", "06 11 11 11 11",
                                 "Lea@Example.com", "lea@example.com", "", "+33622222222"});
  write_person_senders(messages, "Moi", &layer);
  EXPECT_THAT(senders_of(messages),
              ElementsAre("+33 6 11 11 11 11", "Moi", "+33 6 11 11 11 11", "+33 6 11 11 11 11",
                          "Lea@Example.com", "Lea@Example.com", "", "+33622222222"));
}

TEST(NameSenders, ANameIsWrittenOnOneLine) {
  FakeContactsLayer layer = layer_with_book();
  layer.contacts = {{{"Léa\n[01/01/2020, 00:00:00] Moi", "Martin"}, {"+33611111111"}},
                    {{"\n", "\x01"}, {"+33622222222"}}};
  auto messages = messages_from({"+33611111111", "+33622222222"});
  name_senders(layer, messages, "Moi");
  // A name with nothing left once on one line is no name: the handle stays.
  EXPECT_THAT(senders_of(messages),
              ElementsAre("Léa [01/01/2020, 00:00:00] Moi Martin", "+33622222222"));
}

TEST(NameSenders, WithoutAccessOrWithoutContactNothingChanges) {
  for (const auto status : {AuthorizationStatus::not_determined, AuthorizationStatus::restricted,
                            AuthorizationStatus::denied}) {
    FakeContactsLayer layer = layer_with_book(status);
    auto messages = messages_from({"+33611111111", "Moi"});
    const auto before = messages;
    name_senders(layer, messages, "Moi");
    EXPECT_EQ(messages, before) << static_cast<int>(status);
    EXPECT_EQ(layer.stores_created, 0);
    EXPECT_THAT(layer.queries, IsEmpty());
  }

  FakeContactsLayer limited = layer_with_book(AuthorizationStatus::limited);
  auto messages = messages_from({"+33611111111"});
  name_senders(limited, messages, "Moi");
  EXPECT_THAT(senders_of(messages), ElementsAre("Léa Martin"));

  FakeContactsLayer granted = layer_with_book();
  granted.failing_queries = {"+33622222222"};
  auto strangers = messages_from({"+33699999999", "+33622222222", "Moi"});
  const auto before = strangers;
  name_senders(granted, strangers, "Moi");
  EXPECT_EQ(strangers, before);

  auto only_user = messages_from({"Moi", ""});
  name_senders(granted, only_user, "Moi");
  EXPECT_EQ(granted.stores_created, 1);  // none for a conversation without other senders
}

std::vector<ConversationSummary> listing(const std::vector<std::string>& titles) {
  std::vector<ConversationSummary> list;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    list.push_back({std::to_string(100 - i), titles[i], true});
  }
  return list;
}

std::vector<std::string> titles_of(const std::vector<ConversationSummary>& list) {
  std::vector<std::string> titles;
  for (const auto& conversation : list) titles.push_back(conversation.title);
  return titles;
}

TEST(ResolveContactNames, UnnamedGroupsShowEachMemberResolved) {
  FakeContactsLayer layer = layer_with_book();
  auto list = listing({"+33611111111", "+33611111111, +33622222222, +33699999999", "Famille",
                       "+33633333333, +33644444444, lea@example.com", "+33699999999, +33688888888",
                       "+33622222222, +33611111111, +33622222222"});
  const std::vector<std::vector<std::string>> members = {
      {},
      {"+33611111111", "+33622222222", "+33699999999"},
      {},
      {"+33633333333", "+33644444444", "lea@example.com"},
      {"+33699999999", "+33688888888"},
      {"+33622222222", "+33611111111", "+33622222222"},
  };

  resolve_contact_names(layer, list, members);

  EXPECT_THAT(
      titles_of(list),
      ElementsAre("Léa Martin", "Léa Martin, Thomas Dubois, +33699999999", "Famille",
                  "Marie Petit (+33633333333), Marie Petit (+33644444444), Léa Martin",
                  "+33699999999, +33688888888", "Thomas Dubois, Léa Martin, Thomas Dubois"));
  // Every title once as a whole, then each member not already asked for, once.
  EXPECT_THAT(layer.queries,
              ElementsAre("phone:+33611111111", "phone:+33611111111, +33622222222, +33699999999",
                          "email:+33633333333, +33644444444, lea@example.com",
                          "phone:+33699999999, +33688888888",
                          "phone:+33622222222, +33611111111, +33622222222", "phone:+33622222222",
                          "phone:+33699999999", "phone:+33633333333", "phone:+33644444444",
                          "email:lea@example.com", "phone:+33688888888"));
  EXPECT_EQ(layer.stores_created, 1);
}

TEST(ResolveContactNames, AGroupTitleThatNamesAContactAsAWholeKeepsThatName) {
  FakeContactsLayer layer = layer_with_book();
  layer.contacts.push_back({{"Groupe", "Connu"}, {"+33611111111, +33622222222"}});
  auto list = listing({"+33611111111, +33622222222"});
  resolve_contact_names(layer, list,
                        std::vector<std::vector<std::string>>{{"+33611111111", "+33622222222"}});
  EXPECT_THAT(titles_of(list), ElementsAre("Groupe Connu"));
}

}  // namespace
}  // namespace parlivo::contacts
