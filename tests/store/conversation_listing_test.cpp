#include "core/store/conversation_listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/store/store_test_support.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::store {
namespace {

using namespace std::string_literals;
using fixtures::FixtureHome;
using fixtures::ScratchFolder;
using testing::ScopedEnv;

class ListConversations : public ::testing::Test {
 protected:
  ListConversations() : home(dir.path()), env("HOME", dir.path().string()) {}

  ScratchFolder dir;
  FixtureHome home;
  ScopedEnv env;
};

TEST_F(ListConversations, EmptyChatTableGivesAnEmptyList) {
  home.write();
  const auto list = list_conversation_summaries();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(ListConversations, TitlesAndGroupsNewestFirst) {
  const auto phone = home.add_handle("+33612345678");
  const auto mail = home.add_handle("lea@example.fr");
  const auto sms = home.add_handle("+33612345678", "SMS");
  const auto named = home.add_chat(
      {.chat_identifier = "chat1", .display_name = "Famille", .handles = {phone, mail}});
  const auto unnamed =
      home.add_chat({.chat_identifier = "chat2", .display_name = "", .handles = {phone, mail}});
  const auto single = home.add_chat({.chat_identifier = "+33612345678", .handles = {phone}});
  const auto sms_chat =
      home.add_chat({.chat_identifier = "+33612345678", .service_name = "SMS", .handles = {sms}});
  const auto alone = home.add_chat({.chat_identifier = "solo@example.fr"});
  // A linked handle whose handle row is gone: no text, but it counts for the group flag.
  const auto orphan =
      home.add_chat({.chat_identifier = "chat6", .handles = {phone, fixtures::HandleRef{999}}});
  home.write();

  const auto list = list_conversation_summaries();
  ASSERT_TRUE(list);
  // Every chat carries its handles, a named group's too, and its service.
  EXPECT_EQ(*list,
            (std::vector<ConversationSummary>{
                {orphan.id(), "+33612345678", true, {"+33612345678"}, {"iMessage"}},
                {alone.id(), "solo@example.fr", false, {}, {"iMessage"}},
                {sms_chat.id(), "+33612345678", false, {"+33612345678"}, {"SMS"}},
                {single.id(), "+33612345678", false, {"+33612345678"}, {"iMessage"}},
                {unnamed.id(),
                 "+33612345678, lea@example.fr",
                 true,
                 {"+33612345678", "lea@example.fr"},
                 {"iMessage"}},
                {named.id(), "Famille", true, {"+33612345678", "lea@example.fr"}, {"iMessage"}},
            }));
}

TEST_F(ListConversations, GivesEachHandleTextOnceWhateverItHolds) {
  // The same number on two services is one address; a handle holding the title's separator,
  // an empty one, or bytes that are not UTF-8 stay whole.
  const auto phone = home.add_handle("+33612345678");
  const auto sms = home.add_handle("+33612345678", "SMS");
  const auto odd = home.add_handle("a, b");
  const auto empty = home.add_handle("");
  const auto broken = home.add_handle("+336\xFF");
  const auto group = home.add_chat({.chat_identifier = "chat1",
                                    .display_name = "Amis",
                                    .handles = {phone, sms, odd, empty, broken}});
  home.write();
  const auto list = list_conversation_summaries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, group.id());
  EXPECT_THAT((*list)[0].addresses,
              ::testing::UnorderedElementsAre("+33612345678", "a, b", "", "+336\uFFFD"));
}

TEST_F(ListConversations, GivesEachHandleOfALargeGroupOnce) {
  std::vector<fixtures::HandleRef> members;
  std::vector<std::string> numbers;
  for (int i = 0; i < 12; ++i) {
    numbers.push_back("+3361000000" + std::to_string(10 + i));
    members.push_back(home.add_handle(numbers.back()));
    members.push_back(home.add_handle(numbers.back(), "SMS"));
  }
  home.add_chat({.chat_identifier = "chat1", .display_name = "Club", .handles = members});
  home.write();
  const auto list = list_conversation_summaries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_THAT((*list)[0].addresses, ::testing::UnorderedElementsAreArray(numbers));
}

TEST_F(ListConversations, GivesTheServiceAsMessagesNamesIt) {
  home.add_chat({.chat_identifier = "a", .service_name = "RCS"});
  home.add_chat({.chat_identifier = "b", .service_name = "SMS"});
  home.write();
  testing::run_sql(home.database_path(),
                   "INSERT INTO chat (ROWID, guid, chat_identifier, service_name) VALUES"
                   " (10, 'x', 'sans', NULL), (11, 'y', 'nombre', 7), (12, 'z', 'octets', x'FF');");
  const auto list = list_conversation_summaries();
  ASSERT_TRUE(list);
  std::vector<std::vector<std::string>> services;
  for (const auto& entry : *list) services.push_back(entry.services);
  EXPECT_EQ(services,
            (std::vector<std::vector<std::string>>{{"\uFFFD"}, {"7"}, {""}, {"SMS"}, {"RCS"}}));
}

TEST_F(ListConversations, TitlesThatAreNotUtf8AreDecodedWithReplacementCharacters) {
  const auto odd_handle = home.add_handle("+336\xFF\xFE");
  const auto by_name =
      home.add_chat({.chat_identifier = "x", .display_name = "caf\xE9 cr\xC3\xA8me"s});
  const auto by_identifier = home.add_chat({.chat_identifier = "caf\xE9"s});
  const auto by_handle = home.add_chat({.chat_identifier = "y", .handles = {odd_handle}});
  const auto fine = home.add_chat({.chat_identifier = "z", .display_name = "Famille"});
  home.write();
  const auto list = list_conversation_summaries();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list,
            (std::vector<ConversationSummary>{
                {fine.id(), "Famille", false, {}, {"iMessage"}},
                {by_handle.id(), "+336\uFFFD\uFFFD", false, {"+336\uFFFD\uFFFD"}, {"iMessage"}},
                {by_identifier.id(), "caf\uFFFD", false, {}, {"iMessage"}},
                {by_name.id(), "caf\uFFFD crème", false, {}, {"iMessage"}},
            }));
}

TEST_F(ListConversations, GivesTheMembersOfUnnamedGroupsForContactNames) {
  const auto phone = home.add_handle("+33612345678");
  const auto mail = home.add_handle("lea@example.fr");
  // A handle holding the title's separator is still one member.
  const auto odd = home.add_handle("a, b");
  const auto accented = home.add_handle("zoé@example.fr");
  const auto named = home.add_chat(
      {.chat_identifier = "chat1", .display_name = "Famille", .handles = {phone, mail}});
  const auto unnamed = home.add_chat(
      {.chat_identifier = "chat2", .display_name = "", .handles = {phone, mail, accented}});
  const auto separator = home.add_chat({.chat_identifier = "chat3", .handles = {odd, phone}});
  const auto single = home.add_chat({.chat_identifier = "+33612345678", .handles = {phone}});
  const auto orphan =
      home.add_chat({.chat_identifier = "chat5", .handles = {phone, fixtures::HandleRef{999}}});
  home.add_chat({.chat_identifier = "chat6"});
  home.write();

  GroupMembers members{{"left over"}};
  const auto list = list_conversation_summaries(&members);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, *list_conversation_summaries());
  EXPECT_EQ(members, (GroupMembers{
                         {},
                         {},  // one handle text only: the title is looked up whole
                         {},
                         {"+33612345678", "a, b"},
                         {"+33612345678", "lea@example.fr", "zoé@example.fr"},
                         {},
                     }));
  EXPECT_EQ((*list)[1].id, orphan.id());
  EXPECT_EQ((*list)[2].id, single.id());
  EXPECT_EQ((*list)[3].title, "+33612345678, a, b");
  EXPECT_EQ((*list)[3].id, separator.id());
  EXPECT_EQ((*list)[4].id, unnamed.id());
  EXPECT_EQ((*list)[5].id, named.id());
}

TEST_F(ListConversations, FailsOnARowWithoutUsableTitle) {
  const struct {
    const char* name;
    fixtures::ChatRow row;
  } cases[] = {
      {"no name, no handle, no identifier", {}},
  };
  for (const auto& c : cases) {
    ScratchFolder other;
    FixtureHome broken(other.path());
    broken.add_chat({.chat_identifier = "bon"});
    broken.add_chat(c.row);
    broken.write();
    ScopedEnv env_other("HOME", other.path().string());
    const auto list = list_conversation_summaries();
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error(), StoreError::malformed_row) << c.name;
    EXPECT_EQ(testing::descriptors_open_on(broken.database_path()), 0) << c.name;
  }
}

TEST_F(ListConversations, ReadsTitlesAndHandlesStoredAsBlobsAsTheirBytes) {
  home.write();
  testing::run_sql(
      home.database_path(),
      "INSERT INTO chat (ROWID, guid, chat_identifier) VALUES (1, 'a', x'41');"
      "INSERT INTO chat (ROWID, guid, display_name) VALUES (2, 'b', x'46E9');"
      "INSERT INTO handle (ROWID, id, service) VALUES (7, x'2B3333FF', 'SMS');"
      "INSERT INTO chat (ROWID, guid, style, chat_identifier) VALUES (3, 'c', 45, 'x');"
      "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (3, 7);");
  OneToOneHandles handles;
  const auto list = list_conversation_summaries(nullptr, &handles);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<ConversationSummary>{
                       {"3", "+33\uFFFD", false, {"+33\uFFFD"}, {""}},
                       {"2", "F\uFFFD", false, {}, {""}},
                       {"1", "A", false, {}, {""}},
                   }));
  EXPECT_EQ(handles, (OneToOneHandles{"+33\uFFFD", std::nullopt, std::nullopt}));
}

TEST_F(ListConversations, GivesTheHandleOfEachOneToOneChat) {
  const auto phone = home.add_handle("+33612345678");
  const auto sms = home.add_handle("+33612345678", "SMS");
  const auto mail = home.add_handle("lea@example.fr");
  home.add_chat({.chat_identifier = "group", .handles = {phone, mail}});
  // Groups that all members but one have left: by their style, or by a name of their own.
  home.add_chat({.chat_identifier = "left", .handles = {mail}, .style = 43});
  home.add_chat({.chat_identifier = "named", .display_name = "Léa", .handles = {mail}});
  home.add_chat({.chat_identifier = "unnamed", .display_name = "", .handles = {mail}});
  home.add_chat({.chat_identifier = "no style", .handles = {mail}, .style = 0});
  home.add_chat({.chat_identifier = "sms", .service_name = "SMS", .handles = {sms}});
  home.add_chat({.chat_identifier = "empty"});
  home.add_chat({.chat_identifier = "gone", .handles = {fixtures::HandleRef{999}}});
  home.write();
  OneToOneHandles handles{"left over"};
  const auto list = list_conversation_summaries(nullptr, &handles);
  ASSERT_TRUE(list);
  EXPECT_EQ(handles, (OneToOneHandles{std::nullopt, std::nullopt, "+33612345678", std::nullopt,
                                      "lea@example.fr", std::nullopt, std::nullopt, std::nullopt}));
  // The flag of the list stays that of its handles.
  EXPECT_FALSE((*list)[5].is_group);
  EXPECT_FALSE((*list)[6].is_group);
}

TEST(ListConversationsSchemas, WithoutDisplayNameColumnTitlesComeFromHandles) {
  ScratchFolder dir;
  ScopedEnv env("HOME", dir.path().string());
  std::filesystem::create_directories(dir.path() / "Library/Messages");
  testing::run_sql(dir.path() / "Library/Messages/chat.db",
                   "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, chat_identifier TEXT);"
                   "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);"
                   "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);"
                   "INSERT INTO chat VALUES (1, 'chat-un'), (2, 'chat-deux');"
                   "INSERT INTO handle VALUES (1, '+33612345678');"
                   "INSERT INTO chat_handle_join VALUES (1, 1);");
  GroupMembers members;
  OneToOneHandles handles;
  const auto list = list_conversation_summaries(&members, &handles);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<ConversationSummary>{
                       {"2", "chat-deux", false, {}, {""}},
                       {"1", "+33612345678", false, {"+33612345678"}, {""}}}));
  EXPECT_EQ(members, (GroupMembers{{}, {}}));
  // Without a style column, one handle makes a one-to-one chat.
  EXPECT_EQ(handles, (OneToOneHandles{std::nullopt, "+33612345678"}));
  testing::run_sql(dir.path() / "Library/Messages/chat.db",
                   "INSERT INTO handle VALUES (2, 'lea@example.fr');"
                   "INSERT INTO chat_handle_join VALUES (1, 2);");
  ASSERT_TRUE(list_conversation_summaries(&members));
  EXPECT_EQ(members, (GroupMembers{{}, {"+33612345678", "lea@example.fr"}}));
}

TEST(ListConversationsSchemas, FailsWithoutTheTablesOrTheDatabase) {
  ScratchFolder dir;
  ScopedEnv env("HOME", dir.path().string());
  EXPECT_EQ(list_conversation_summaries().error(), StoreError::database_missing);

  std::filesystem::create_directories(dir.path() / "Library/Messages");
  const auto path = dir.path() / "Library/Messages/chat.db";
  testing::run_sql(path, "CREATE TABLE autre (x)");
  EXPECT_EQ(list_conversation_summaries().error(), StoreError::prepare_failed);
  EXPECT_EQ(testing::descriptors_open_on(path), 0);

  // Once the cause is gone, the next call succeeds.
  testing::run_sql(path,
                   "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, chat_identifier TEXT);"
                   "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);"
                   "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);");
  EXPECT_TRUE(list_conversation_summaries());
}

}  // namespace
}  // namespace parlivo::store
