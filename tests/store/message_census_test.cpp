// The census of a conversation against the read it stands for: the same messages, the same
// texts told from blank ones, the same attachments, the same selection and the same failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/store/message_fields.hpp"
#include "core/store/message_history.hpp"
#include "tests/store/store_test_support.hpp"
#include "tools/fixtures/attributed_body_encoder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::store {
namespace {

using namespace std::string_literals;
using fixtures::Blob;
using fixtures::FixtureHome;
using fixtures::MessageRow;
using fixtures::ScratchFolder;
using parlivo::testing::ScopedEnv;

const std::string kFffc = "\xEF\xBF\xBC";

// What the census says of one message, comparable with what the read gives.
using Counted = std::tuple<std::int64_t, bool, std::vector<AttachmentRef>>;

class MessageCensusTest : public ::testing::Test {
 protected:
  MessageCensusTest() : home(dir.path()) {
    lea = home.add_handle("+33612345678");
    chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    other = home.add_chat({.chat_identifier = "+33699999999"});
  }

  // Both readings of `id`, each message as (its date in seconds since 1970, whether it has a
  // text, its attachments), in the read's order; the census's runs handed as it went.
  struct Both {
    std::vector<Counted> read;
    std::vector<Counted> census;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
  };
  Both both(const std::string& id, const HistorySelection* selection = nullptr) {
    ScopedEnv env("HOME", dir.path().string());
    const auto db = open_messages_database(messages_database_path());
    EXPECT_TRUE(db);
    Both result;
    const auto messages = read_messages(*db, id, "Moi", true, selection);
    EXPECT_TRUE(messages);
    for (const auto& message : *messages) {
      result.read.emplace_back(message.date.unix_seconds, !message.text.empty(),
                               message.attachments);
    }
    std::vector<std::vector<AttachmentRef>> handed;
    const auto census = census_messages(
        *db, id, true, selection,
        [&](std::vector<MessageCensus>& counted, std::size_t first, std::size_t end) {
          result.runs.emplace_back(first, end);
          // Taken as the overview takes them: moved out once complete.
          for (std::size_t i = first; i < end; ++i) {
            if (handed.size() <= i) handed.resize(i + 1);
            handed[i] = std::move(counted[i].attachments);
          }
        });
    EXPECT_TRUE(census);
    std::vector<std::tuple<std::int64_t, std::int64_t, bool, std::vector<AttachmentRef>>> ordered;
    for (std::size_t i = 0; i < census->size(); ++i) {
      const MessageCensus& message = (*census)[i];
      ordered.emplace_back(message.raw_date, message.rowid, message.has_text,
                           i < handed.size() ? handed[i] : std::vector<AttachmentRef>{});
    }
    std::ranges::sort(ordered, {}, [](const auto& entry) {
      return std::pair(std::get<0>(entry), std::get<1>(entry));
    });
    for (const auto& [raw_date, rowid, has_text, attachments] : ordered) {
      result.census.emplace_back(message_date(raw_date).unix_seconds, has_text, attachments);
    }
    return result;
  }

  ScratchFolder dir;
  FixtureHome home;
  fixtures::HandleRef lea;
  fixtures::ChatRef chat;
  fixtures::ChatRef other;
};

TEST_F(MessageCensusTest, CountsWhatTheReadGivesAndHandsEachMessageOnceComplete) {
  const std::vector<MessageRow> texts = {
      {.raw_text = "  mot\n"s},
      {.text = "Bonjour"},
      {.raw_text = " \t"s, .raw_attributed_body = Blob{fixtures::encode_attributed_body("mot")}},
      {.raw_text = kFffc, .raw_attributed_body = Blob{fixtures::encode_attributed_body("mot")}},
      {.raw_text = " " + kFffc + " mot"},
      {.text = kFffc + " " + kFffc},
      {.raw_attributed_body = Blob{}},
      {.raw_attributed_body = Blob{"streamtyped sans texte"}},
      {.raw_attributed_body = "NSString+\x03mot"s},
      {.raw_text = "\xFF\xFE"s},
      {.text = "tapback", .associated_message_type = 2000},
  };
  std::int64_t date = 1;
  for (MessageRow row : texts) {
    row.date = date++;
    row.handle = lea;
    home.add_message(chat, row);
  }
  // Enough rows that blocks are handed over, and messages of many attachment rows, so that the
  // rows of some of them straddle two blocks.
  for (int i = 0; i < 6'000; ++i) {
    MessageRow row{.text = "n° " + std::to_string(i), .date = 100 + i, .handle = lea};
    if (i % 97 == 0) {
      for (int j = 0; j < 20; ++j) {
        row.attachments.push_back({.filename = "~/Library/Messages/Attachments/" +
                                               std::to_string(i) + "/" + std::to_string(j),
                                   .transfer_name = "photo " + std::to_string(j) + ".jpg"});
      }
    }
    home.add_message(i % 3 == 0 ? other : chat, row);
  }
  home.add_message(chat, {.text = "fin", .date = 4'000, .handle = lea, .also_in = {other}});
  home.write();

  for (const std::string& id : {chat.id(), other.id() + "," + chat.id()}) {
    SCOPED_TRACE(id);
    const Both counted = both(id);
    EXPECT_EQ(counted.census, counted.read);
    // Runs one after the other, together the whole census, none twice.
    ASSERT_GE(counted.runs.size(), 2u);
    std::size_t next = 0;
    for (const auto& [first, end] : counted.runs) {
      EXPECT_EQ(first, next);
      EXPECT_LT(first, end);
      next = end;
    }
    EXPECT_EQ(next, counted.census.size());
  }

  // A selection of dates and of ROWIDs per chat takes the same messages in both.
  HistorySelection selection{.from_unix_seconds = message_date(150).unix_seconds,
                             .before_unix_seconds = message_date(5'000).unix_seconds,
                             .chats = {{.after_rowid = 1'000}, {}}};
  const Both selected = both(other.id() + "," + chat.id(), &selection);
  EXPECT_EQ(selected.census, selected.read);
  EXPECT_FALSE(selected.read.empty());
  EXPECT_LT(selected.read.size(), 4'900u);
}

TEST_F(MessageCensusTest, FailsOnARowThatBreaksAColumnRuleAsTheReadDoes) {
  home.add_message(chat, {.text = "bon", .date = 0, .handle = lea});
  home.add_message(chat, {.text = "x", .handle = lea, .raw_date = "douze"s});
  home.write();
  ScopedEnv env("HOME", dir.path().string());
  const auto db = open_messages_database(messages_database_path());
  ASSERT_TRUE(db);
  const auto census = census_messages(*db, chat.id(), true);
  ASSERT_FALSE(census);
  EXPECT_EQ(census.error(), StoreError::malformed_row);
}

}  // namespace
}  // namespace parlivo::store
