/*
 * Writes small message databases to disk with FixtureHome, reads them back through the store, and
 * compares the resulting messages, attachments, dates and errors with expected values. In most
 * tests rows are collected in the fixture, home.write() puts them in the file, raw SQL sometimes
 * alters that file, and a read then opens it through a HOME pointed at the scratch folder. Rows
 * added after write() would miss the file, and SQL run before it would find no database. The first
 * tests call the date and label conversions directly, and the last ones hold a write transaction
 * or a lock on the file while it is being read.
 */
#include "core/store/message_history.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "core/store/history_statement.hpp"
#include "core/store/message_fields.hpp"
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
using fixtures::TextStorage;
using testing::run_sql;
using testing::ScopedEnv;

// Seconds from 1970-01-01 to 2001-01-01 UTC: 31 years with 8 leap days make 11,323 days, times
// 86,400. Raw message dates count from 2001, so each expected Unix time adds this.
constexpr std::int64_t kUnix2001 = 978'307'200;
// U+FFFC in UTF-8, the object replacement character, which stands in a text at the place of an
// attachment.
const std::string kFffc = "\xEF\xBF\xBC";

// A raw date whose magnitude is at most 10^12 counts seconds, and a larger one counts nanoseconds.
// One step past the bound the result drops sharply: 1,000,000,000,001 divided by 10^9 gives 1,000
// seconds. The smallest 64-bit value is among the cases because its absolute value does not fit
// the type, so a magnitude test written with a plain negation would overflow on it.
TEST(MessageDate, TellsSecondsFromNanosecondsByMagnitude) {
  // The offset is taken from the local zone, so the zone is pinned for the zero offsets below to
  // hold on any machine.
  ScopedEnv tz("TZ", "UTC");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Negative nanoseconds tell truncation from flooring: -1,000,000,000,001 gives -1,000 seconds,
  // where flooring would give -1,001.
  const struct {
    std::int64_t raw;
    std::int64_t unix_seconds;
  } cases[] = {
      {0, kUnix2001},
      {1'000'000'000'000, 1'000'000'000'000 + kUnix2001},    // the bound is still seconds
      {1'000'000'000'001, 1'000 + kUnix2001},                // 2001-01-01T00:16:40Z
      {-1'000'000'000'000, -1'000'000'000'000 + kUnix2001},  // the negative bound too
      {-1'000'000'000'001, -1'000 + kUnix2001},              // truncated toward zero
      {-1'500'000'000'000, kUnix2001 - 1'500},               // 2000-12-31T23:35:00Z
      {1'999'999'999'999, 1'999 + kUnix2001},
      {757'382'400'000'000'000, 1'735'689'600},  // 2025-01-01T00:00:00Z
      {kMax, kMax / 1'000'000'000 + kUnix2001},
      {kMin, kMin / 1'000'000'000 + kUnix2001},
  };
  for (const auto& c : cases) {
    const MessageDate date = message_date(c.raw);
    EXPECT_EQ(date.unix_seconds, c.unix_seconds) << c.raw;
    EXPECT_EQ(date.utc_offset_seconds, 0) << c.raw;
  }
}

TEST(MessageDate, TakesTheLocalOffsetAtEachInstant) {
  ScopedEnv tz("TZ", "Europe/Paris");
  // Paris moved to summer time on 2024-03-31 at 01:00:00 UTC.
  const std::int64_t change = fixtures::nanoseconds_since_2001(2024, 3, 31, 1, 0, 0);
  // The pairs sit one second apart around each change of clocks. In March the offset goes from
  // 3,600 to 7,200 exactly at 01:00:00 UTC, and in October it returns at 01:00:00 UTC, so 00:59:59
  // is still summer time. An offset taken once for the zone, or from today's date, would fail half
  // of them.
  const struct {
    std::int64_t raw;
    std::int32_t offset;
  } cases[] = {
      {0, 3600},  // 2001-01-01T01:00:00 in Paris
      {change - 1'000'000'000, 3600},
      {change, 7200},
      {fixtures::nanoseconds_since_2001(2024, 10, 27, 0, 59, 59), 7200},
      {fixtures::nanoseconds_since_2001(2024, 10, 27, 1, 0, 0), 3600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_date(c.raw).utc_offset_seconds, c.offset) << c.raw;
  }
  // A second zone in the same process shows that the offset follows TZ at the time of the call and
  // is not kept from the Paris calls above. Raw date 0 falls in winter, hence five hours behind
  // UTC and not four.
  ScopedEnv other("TZ", "America/New_York");
  EXPECT_EQ(message_date(0).utc_offset_seconds, -5 * 3600);
}

// The label comes from the first source that gives one: a transfer name that is not blank, the
// last named component of the path, the MIME type, then a fixed text. Blankness decides whether a
// source is used, but the value chosen is kept with its spaces. The path is carried separately
// from the label, so "/" yields no name and is still returned as the path.
TEST(AttachmentRef, LabelFromTransferNamePathOrMimeType) {
  // An empty file name becomes an absent path, not an empty one, so callers can tell that there is
  // no file to look for.
  const AttachmentRef unavailable{"média indisponible", std::nullopt};
  const struct {
    const char* name;
    std::string_view filename, transfer_name, mime_type;
    AttachmentRef expected;
  } cases[] = {
      {"all fields empty", "", "", "", unavailable},
      {"transfer name first",
       "~/a/IMG_1.jpeg",
       "Photo.jpeg",
       "image/jpeg",
       {"Photo.jpeg", "~/a/IMG_1.jpeg"}},
      {"file name from the path",
       "~/a/IMG_1.jpeg",
       "",
       "image/jpeg",
       {"IMG_1.jpeg", "~/a/IMG_1.jpeg"}},
      {"blank transfer name", "~/a/IMG_1.jpeg", "   ", "", {"IMG_1.jpeg", "~/a/IMG_1.jpeg"}},
      {"transfer name untrimmed", "", "  T  ", "", {"  T  ", std::nullopt}},
      {"MIME type only", "", "", "image/png", {"média (image/png)", std::nullopt}},
      {"MIME type untrimmed", "", "", " image/png", {"média ( image/png)", std::nullopt}},
      {"blank MIME type", "", "", "  ", unavailable},
      {"trailing separators", "~/a/b//", "", "", {"b", "~/a/b//"}},
      {"single dots skipped", "a/./b/.", "", "", {"b", "a/./b/."}},
      {"double dot has no name", "~/a/..", "", "image/png", {"média (image/png)", "~/a/.."}},
      {"root has no name", "/", "", "", {"média indisponible", "/"}},
      {"single dot has no name", ".", "", "", {"média indisponible", "."}},
      {"no folder", "photo.png", "", "", {"photo.png", "photo.png"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_ref(c.filename, c.transfer_name, c.mime_type), c.expected) << c.name;
  }
}

/// A home with one chat, read the way the export reads it: path, open, probe, read.
class ReadMessages : public ::testing::Test {
 protected:
  ReadMessages() : home(dir.path()) {
    lea = home.add_handle("+33612345678");
    chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
  }

  // Each call opens a connection of its own and closes it on return, so it sees what was committed
  // up to then. An error from opening is passed on unchanged. The filter leaves out associated
  // messages and is on unless a test turns it off.
  std::expected<std::vector<ChatMessage>, StoreError> read(std::string_view id,
                                                           bool filter = true) {
    ScopedEnv env("HOME", dir.path().string());
    const auto db = open_messages_database(messages_database_path());
    if (!db) return std::unexpected(db.error());
    return read_messages(*db, id, "Moi", filter);
  }
  std::expected<std::vector<ChatMessage>, StoreError> read() { return read(chat.id()); }

  // Counts through a separate read-only connection, so the check does not depend on the reader
  // under test. A failure gives -1, which no expected count can equal. The table name is spliced
  // into the SQL, since a table cannot be a bound parameter; callers pass literals.
  std::int64_t count_rows(const std::string& table) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(home.database_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const Database db(raw);
    auto statement = prepare(db, "SELECT COUNT(*) FROM " + table);
    if (!statement || sqlite3_step(statement->get()) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(statement->get(), 0);
  }

  // The folder is declared before the home because members are built in this order and the home is
  // given the folder's path.
  ScratchFolder dir;
  FixtureHome home;
  fixtures::HandleRef lea;
  fixtures::ChatRef chat;
};

// A NULL or blank text column falls back to the archived body, but a text holding just U+FFFC
// counts as present and is then cleaned to nothing. U+FFFC is removed before trimming: a space,
// U+FFFC and " mot" leave two leading spaces, which the trim takes off. Trimming first would leave
// " mot". The archived body counts when stored as a blob, not as text or a number.
TEST_F(ReadMessages, SelectsAndCleansTheText) {
  const struct {
    const char* name;
    MessageRow row;
    std::string expected;
  } cases[] = {
      {"text column trimmed", {.raw_text = "  mot\n"s}, "mot"},
      {"archived body when text is NULL", {.text = "Bonjour"}, "Bonjour"},
      {"archived body when text is blank",
       {.raw_text = " \t"s, .raw_attributed_body = Blob{fixtures::encode_attributed_body("mot")}},
       "mot"},
      {"U+FFFC only: no text, body not consulted",
       {.raw_text = kFffc, .raw_attributed_body = Blob{fixtures::encode_attributed_body("mot")}},
       ""},
      {"U+FFFC between words", {.raw_text = "un" + kFffc + "deux"}, "undeux"},
      {"U+FFFC between leading spaces", {.raw_text = " " + kFffc + " mot"}, "mot"},
      {"U+FFFC in an archived body", {.text = kFffc + "photo " + kFffc}, "photo"},
      {"line breaks kept inside", {.raw_text = "a\r\nb\nc\r"s}, "a\r\nb\nc"},
      {"empty body", {.raw_attributed_body = Blob{}}, ""},
      {"body that does not decode", {.raw_attributed_body = Blob{"streamtyped sans texte"}}, ""},
      {"body stored as text is ignored", {.raw_attributed_body = "NSString+\x03mot"s}, ""},
      {"body stored as integer is ignored", {.raw_attributed_body = std::int64_t{7}}, ""},
  };
  // Rising dates make the messages come back in the order of the table, which the comparison by
  // index below relies on.
  std::int64_t date = 1;
  for (const auto& c : cases) {
    MessageRow row = c.row;
    row.date = date++;
    row.handle = lea;
    home.add_message(chat, row);
  }
  home.write();

  const auto messages = read();
  ASSERT_TRUE(messages);
  // Rows that end up with an empty text still count as messages: a body that is empty or cannot be
  // decoded does not remove its row.
  ASSERT_EQ(messages->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*messages)[i].text, cases[i].expected) << cases[i].name;
    EXPECT_TRUE((*messages)[i].attachments.empty()) << cases[i].name;
  }
}

// The value 1 alone means the user; 2 reads as the other side. The user's own message takes the
// given name even though it has a handle. Without a handle, or with one that points to no row
// (999), the sender is empty and the message is still kept.
TEST_F(ReadMessages, NamesTheSenderFromIsFromMe) {
  home.add_message(chat, {.text = "un", .date = 1, .is_from_me = 1, .handle = lea});
  home.add_message(chat, {.text = "deux", .date = 2, .is_from_me = 0, .handle = lea});
  home.add_message(chat, {.text = "trois", .date = 3, .is_from_me = 2, .handle = lea});
  home.add_message(chat, {.text = "quatre", .date = 4, .is_from_me = 0});
  home.add_message(
      chat, {.text = "cinq", .date = 5, .is_from_me = 0, .handle = fixtures::HandleRef{999}});
  home.write();
  const auto messages = read();
  ASSERT_TRUE(messages);
  std::vector<std::string> senders;
  for (const auto& message : *messages) senders.emplace_back(message.sender);
  EXPECT_EQ(senders, (std::vector<std::string>{"Moi", "+33612345678", "+33612345678", "", ""}));
}

// The newer message is stored first and the two dates use different units, nanoseconds and
// seconds, so both the sorting and the conversion have to act.
TEST_F(ReadMessages, OrdersByDateAndConvertsIt) {
  ScopedEnv tz("TZ", "UTC");
  home.add_message(chat, {.text = "récent", .date = 757'382'400'000'000'000, .handle = lea});
  home.add_message(chat, {.text = "ancien", .date = 3'600, .handle = lea});
  home.write();
  const auto messages = read();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].text, "ancien");
  EXPECT_EQ((*messages)[0].date, (MessageDate{kUnix2001 + 3'600, 0}));
  EXPECT_EQ((*messages)[1].date, (MessageDate{1'735'689'600, 0}));
}

TEST_F(ReadMessages, PutsMessagesAndTheirAttachmentsInOrderWhateverOrderTheyAreStoredIn) {
  // Stored as c, a, d, e, b and wanted as a, b, c, d, e: c goes to place 2, d from there to 3, e
  // to 4, b to 1 and a to 0, a single cycle of five. A reordering that moves a message without its
  // attachments, or that handles swaps alone, breaks here. On the shared date 30, c stays before d
  // because it was stored first.
  const auto attachment = [](std::string name) {
    return fixtures::AttachmentRow{.transfer_name = std::move(name)};
  };
  // Stored out of date order, with two messages on one date, so that reading them in order
  // moves messages along cycles longer than a swap.
  home.add_message(chat, {.text = "c",
                          .date = 30,
                          .handle = lea,
                          .attachments = {attachment("c1"), attachment("c2")}});
  home.add_message(chat, {.text = "a",
                          .date = 5,
                          .handle = lea,
                          .attachments = {attachment("a1"), attachment("a2"), attachment("a3")}});
  home.add_message(chat, {.text = "d", .date = 30, .handle = lea});
  home.add_message(chat,
                   {.text = "e", .date = 40, .handle = lea, .attachments = {attachment("e1")}});
  home.add_message(chat,
                   {.text = "b", .date = 10, .handle = lea, .attachments = {attachment("b1")}});
  home.write();
  // A join table without its uniqueness rule (as a damaged or hand-made database may have),
  // filled newest attachment first and with one join given twice: SQLite then hands each
  // message's attachments over in the order of the joins, not of the attachments.
  run_sql(home.database_path(),
          "CREATE TABLE joins AS SELECT * FROM message_attachment_join;"
          "DROP TABLE message_attachment_join;"
          "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);"
          "CREATE INDEX message_attachment_join_idx_message_id"
          "  ON message_attachment_join(message_id);"
          "INSERT INTO message_attachment_join SELECT * FROM joins ORDER BY attachment_id DESC;"
          "INSERT INTO message_attachment_join SELECT * FROM joins WHERE attachment_id = 1;"
          "DROP TABLE joins;");

  // The rows for c now arrive as c2, c1 and c1 again, and must read as c1 then c2: attachments are
  // put in order of their own ids, and a repeated join adds nothing.
  const auto messages = read();
  ASSERT_TRUE(messages);
  std::vector<std::string> read_back;
  for (const ChatMessage& message : *messages) {
    std::string line = message.text + ":";
    for (const AttachmentRef& ref : message.attachments) line += " " + ref.label;
    read_back.push_back(line);
  }
  EXPECT_EQ(read_back,
            (std::vector<std::string>{"a: a1 a2 a3", "b: b1", "c: c1 c2", "d:", "e: e1"}));
}

// With the filter on, types 2000 to 3999 are left out and their neighbours 1999 and 4000 stay.
// NULL must stay too: in SQL a bare NOT BETWEEN on NULL gives NULL, which a WHERE clause treats as
// false, so the row would vanish.
TEST_F(ReadMessages, LeavesOutAssociatedMessagesOnlyWhenAsked) {
  const std::optional<fixtures::SqlValue> types[] = {
      std::int64_t{0},    std::int64_t{1999}, std::int64_t{2000}, std::int64_t{2005},
      std::int64_t{3005}, std::int64_t{3999}, std::int64_t{4000}, nullptr};
  std::int64_t date = 1;
  for (const auto& type : types) {
    home.add_message(chat, {.text = std::to_string(date),
                            .date = date,
                            .handle = lea,
                            .raw_associated_message_type = type});
    ++date;
  }
  home.write();
  const auto texts = [](const std::vector<ChatMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(message.text);
    return out;
  };
  EXPECT_EQ(texts(*read(chat.id(), true)), (std::vector<std::string>{"1", "2", "7", "8"}));
  EXPECT_EQ(texts(*read(chat.id(), false)).size(), std::size(types));
}

// A row with neither text, body nor attachment gives no message at all. This differs from a body
// that is present but empty, which gives a message with an empty text.
TEST_F(ReadMessages, LeavesOutMessagesWithoutTextBodyOrAttachment) {
  home.add_message(chat, {.date = 1, .handle = lea});
  home.add_message(chat, {.text = "reste", .date = 2, .handle = lea});
  home.write();
  const auto messages = read();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].text, "reste");
}

// Attachments are enough to keep a message that has no text. Paths come back with their "~"
// unexpanded, and the third attachment, known by its type alone, has no path.
TEST_F(ReadMessages, CarriesTheAttachmentsOfTheMessage) {
  home.add_message(chat,
                   {.date = 1,
                    .handle = lea,
                    .attachments = {{.filename = "~/Library/Messages/Attachments/a/IMG_1.HEIC",
                                     .transfer_name = "IMG_1.HEIC",
                                     .mime_type = "image/heic"},
                                    {.filename = "~/Library/Messages/Attachments/b/doc.pdf",
                                     .mime_type = "application/pdf"},
                                    {.mime_type = "image/gif"}}});
  home.write();
  const auto messages = read();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].text, "");
  EXPECT_EQ((*messages)[0].attachments,
            (std::vector<AttachmentRef>{
                {"IMG_1.HEIC", "~/Library/Messages/Attachments/a/IMG_1.HEIC"},
                {"doc.pdf", "~/Library/Messages/Attachments/b/doc.pdf"},
                {"média (image/gif)", std::nullopt},
            }));
}

TEST_F(ReadMessages, KeepsEachAttachmentFieldInItsPlace) {
  // Separator and control characters in any field stay in that field: they can neither add an
  // attachment nor move a chosen path into the path field.
  const std::string injected = "photo.jpg\x1E/etc/passwd\x1Fvacances.jpg";
  // The literals with a NUL need the s suffix, since a plain C string would end at it; likewise
  // the reader must take the length of a column and not look for a terminator. In the second case
  // the label is still the last component of the path, while the path keeps its separators.
  const struct {
    const char* name;
    std::vector<fixtures::AttachmentRow> rows;
    std::vector<AttachmentRef> expected;
  } cases[] = {
      {"separators in the transfer name",
       {{.filename = "~/a/IMG_1.jpeg"s, .transfer_name = injected}},
       {{injected, "~/a/IMG_1.jpeg"}}},
      {"separators in the path",
       {{.filename = "~/a/x\x1F\x1E/etc/passwd"s}},
       {{"passwd", "~/a/x\x1F\x1E/etc/passwd"}}},
      {"separators in the MIME type",
       {{.mime_type = "image/png\x1E~/secret\x1Fx"s}},
       {{"média (image/png\x1E~/secret\x1Fx)", std::nullopt}}},
      {"only separators",
       {{.filename = "\x1E"s, .transfer_name = "\x1F\x1E"s, .mime_type = "\x1E"s}},
       {{"\x1F\x1E", "\x1E"}}},
      {"line feed and NUL", {{.transfer_name = "a\nb\0c"s}}, {{"a\nb\0c"s, std::nullopt}}},
      {"two attachments, the first with separators",
       {{.filename = "~/1\x1E"s, .transfer_name = "un\x1F"s}, {.filename = "~/2"s}},
       {{"un\x1F", "~/1\x1E"}, {"2", "~/2"}}},
  };
  std::int64_t date = 1;
  for (const auto& c : cases) {
    home.add_message(chat, {.text = c.name, .date = date++, .handle = lea, .attachments = c.rows});
  }
  home.write();
  const auto messages = read();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*messages)[i].attachments, cases[i].expected) << cases[i].name;
  }
}

// The joins are written as 3, 99, 1, 2 and the result follows the attachment ids 1, 2, 3, with
// nothing in the place of 99. A number is read as its decimal text, and a blob as its bytes.
TEST_F(ReadMessages, ReadsAttachmentRowsAsStored) {
  home.add_message(
      chat, {.text = "trois pièces",
             .date = 1,
             .handle = lea,
             .attachments = {{.filename = "~/a"s}, {.filename = "~/b"s}, {.filename = "~/c"s}}});
  home.add_message(chat, {.text = "sans pièce", .date = 2, .handle = lea});
  home.write();
  // Join rows written in another order, one to a missing attachment (which gives none), and
  // fields stored as a number and as a blob.
  testing::run_sql(home.database_path(),
                   "DELETE FROM message_attachment_join;"
                   "INSERT INTO message_attachment_join VALUES (1, 3), (1, 99), (1, 1), (1, 2);"
                   "UPDATE attachment SET transfer_name = 42, filename = NULL WHERE ROWID = 2;"
                   "UPDATE attachment SET mime_type = X'696D6167652F676966', filename = NULL"
                   " WHERE ROWID = 3;");
  const auto messages = read();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].attachments, (std::vector<AttachmentRef>{
                                            {"a", "~/a"},
                                            {"42", std::nullopt},
                                            {"média (image/gif)", std::nullopt},
                                        }));
  // Attachments must not carry over from the message before, which had three.
  EXPECT_TRUE((*messages)[1].attachments.empty());
}

// One bad row fails the whole read, even after a good one: the caller gets an error and no partial
// history. A real such as 1.5 is refused instead of being cut to 1, and text is refused instead of
// becoming 0.
TEST_F(ReadMessages, FailsOnARowThatBreaksAColumnRule) {
  const struct {
    const char* name;
    MessageRow row;
  } cases[] = {
      {"NULL date", {.text = "x", .raw_date = nullptr}},
      {"date stored as text", {.text = "x", .raw_date = "douze"s}},
      {"date stored as real", {.text = "x", .raw_date = 1.5}},
      {"NULL is_from_me", {.text = "x", .raw_is_from_me = nullptr}},
  };
  for (const auto& c : cases) {
    // Each case has a database of its own, so the error can come from no row but the one being
    // tried.
    ScratchFolder other;
    FixtureHome broken(other.path());
    const auto handle = broken.add_handle("+33612345678");
    const auto broken_chat = broken.add_chat({.handles = {handle}});
    broken.add_message(broken_chat, {.text = "bon", .date = 0, .handle = handle});
    MessageRow row = c.row;
    row.date = 5;
    row.handle = handle;
    broken.add_message(broken_chat, row);
    broken.write();

    ScopedEnv env("HOME", other.path().string());
    const auto db = open_messages_database(messages_database_path());
    ASSERT_TRUE(db) << c.name;
    const auto messages = read_messages(*db, broken_chat.id(), "Moi", true);
    ASSERT_FALSE(messages) << c.name;
    EXPECT_EQ(messages.error(), StoreError::malformed_row) << c.name;
  }
}

// Bytes that are not valid UTF-8 are replaced in texts, handles, labels and paths alike, and the
// message is kept instead of failing the read.
TEST_F(ReadMessages, DecodesValuesThatAreNotUtf8WithReplacementCharacters) {
  const auto odd = home.add_handle("caf\xE9");
  home.add_message(chat, {.date = 1, .handle = lea, .raw_text = "caf\xE9 \xF0\x9F\x98 ok"s});
  home.add_message(chat, {.text = "de l’autre", .date = 2, .handle = odd});
  home.add_message(chat, {.text = "pièce",
                          .date = 3,
                          .handle = lea,
                          .attachments = {{.filename = "~/a/\xC0\xAF.jpg"s,
                                           .transfer_name = "\xFF.jpg"s,
                                           .mime_type = "image/\xE9"s}}});
  home.add_message(chat, {.date = 4, .handle = lea, .raw_text = "\xED\xA0\x80"s});
  home.write();
  const auto messages = read();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 4u);
  // A sequence that begins well and breaks off gives one replacement: E9 before a space, or F0 9F
  // 98 without its fourth byte. Bytes that cannot begin or continue a sequence give one each, so
  // C0 AF below becomes two characters.
  EXPECT_EQ((*messages)[0].text, "caf\uFFFD \uFFFD ok");
  EXPECT_EQ((*messages)[1].sender, "caf\uFFFD");
  EXPECT_EQ((*messages)[2].attachments,
            (std::vector<AttachmentRef>{{"\uFFFD.jpg", "~/a/\uFFFD\uFFFD.jpg"}}));
  EXPECT_EQ((*messages)[3].text, "\uFFFD\uFFFD\uFFFD");  // a surrogate: three bytes, none kept
}

TEST_F(ReadMessages, ReadsTextsAndHandlesStoredAsBlobsAsTheirBytes) {
  // The literal is split after \xE9 because a hex escape takes in as many hex digits as follow,
  // and the c of "crit" is one.
  home.add_message(chat, {.date = 1,
                          .handle = lea,
                          .raw_text = Blob{"mot \xE9"
                                           "crit"}});
  home.write();
  // The handle is written by SQL to make its id a blob: "+33" followed by a byte that is invalid
  // in UTF-8. ROWID 900 keeps clear of the rows the fixture numbered.
  testing::run_sql(home.database_path(),
                   "INSERT INTO handle (ROWID, id, service) VALUES (900, x'2B3333FF', 'SMS');"
                   "INSERT INTO message (ROWID, guid, text, handle_id, date, is_from_me)"
                   " VALUES (900, 'blob-handle', 'de lui', 900, 2, 0);"
                   "INSERT INTO chat_message_join (chat_id, message_id) VALUES (" +
                       chat.id() + ", 900);");
  const auto messages = read();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].text, "mot \uFFFDcrit");
  EXPECT_EQ((*messages)[1].sender, "+33\uFFFD");
  EXPECT_EQ((*messages)[1].text, "de lui");
}

// A contact whose handle equals the name given to the user is shown as "Moi (Moi)". With the bare
// handle, the messages of the two people could not be told apart.
TEST_F(ReadMessages, AnotherSenderNeverReadsAsTheUser) {
  const auto self = home.add_handle("Moi");
  home.add_message(chat, {.text = "de moi", .date = 1, .is_from_me = 1});
  home.add_message(chat, {.text = "d’un autre", .date = 2, .handle = self});
  home.write();
  const auto messages = read();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].sender, "Moi");
  EXPECT_EQ((*messages)[1].sender, "Moi (Moi)");
}

// Ids joined by commas are read as one conversation. The two messages dated 30 keep the order they
// were stored in, whichever chat is named first, and a message joined to both chats appears once.
// A part that names no chat, such as "abc" or an empty one, selects nothing and causes no error.
TEST_F(ReadMessages, ReadsSeveralChatsInOneDateOrderEachMessageOnce) {
  const auto sms = home.add_handle("+33612345678", "SMS");
  const auto sms_chat = home.add_chat({.service_name = "SMS", .handles = {sms}});
  const auto elsewhere = home.add_chat({.chat_identifier = "autre", .handles = {lea}});
  // The services alternate, two messages share a date, and one is filed under both chats.
  home.add_message(chat, {.text = "imessage 1", .date = 10, .handle = lea});
  home.add_message(sms_chat, {.text = "sms 1", .date = 20, .handle = sms});
  home.add_message(chat, {.text = "imessage 2", .date = 30, .handle = lea});
  home.add_message(sms_chat, {.text = "sms 2", .date = 30, .is_from_me = 1});
  home.add_message(sms_chat, {.text = "les deux", .date = 40, .handle = sms, .also_in = {chat}});
  home.add_message(elsewhere, {.text = "ailleurs", .date = 35, .handle = lea});
  home.write();

  const auto texts = [this](std::string_view id) {
    std::vector<std::string> read_texts;
    const auto messages = read(id);
    // value() throws when the read failed, so a failure stops the test here instead of passing for
    // an empty list.
    for (const ChatMessage& message : messages.value()) read_texts.push_back(message.text);
    return read_texts;
  };
  const std::vector<std::string> merged{"imessage 1", "sms 1", "imessage 2", "sms 2", "les deux"};
  EXPECT_EQ(texts(sms_chat.id() + "," + chat.id()), merged);
  EXPECT_EQ(texts(chat.id() + "," + sms_chat.id() + "," + chat.id()), merged);
  // One chat of the pair, as listed before, still reads that chat alone.
  EXPECT_EQ(texts(chat.id()), (std::vector<std::string>{"imessage 1", "imessage 2", "les deux"}));
  EXPECT_EQ(texts(sms_chat.id() + ",abc,"),
            (std::vector<std::string>{"sms 1", "sms 2", "les deux"}));
  // An id naming 100,000 chats, each bound in its own place: the two with messages among them.
  std::string many;
  // The filler ids run from 1,000 to 100,999 and match no chat. One real chat is put in the middle
  // and the other at the very end, so a list cut short anywhere would lose messages.
  for (int i = 0; i < 100'000; ++i) {
    if (i == 50'000) many += sms_chat.id() + ",";
    many += std::to_string(1'000 + i) + ",";
  }
  EXPECT_EQ(texts(many + chat.id()), merged);
}

TEST_F(ReadMessages, APeriodTakesTheMessagesOfItsInstantsWhateverTheUnitOfTheirDates) {
  // A day of seconds since 2001, its edges in both units a raw date may be stored in.
  constexpr std::int64_t kFrom = 100 * 86'400;
  constexpr std::int64_t kBefore = kFrom + 86'400;
  constexpr std::int64_t kBillion = 1'000'000'000;
  // The period includes its start and excludes its end, in both units: day 100 starts at 8,640,000
  // seconds, or at that number times 10^9 nanoseconds. One nanosecond earlier belongs to the day
  // before. Results stay in the order of the raw numbers, which is why "s fin" (8,726,399) comes
  // before "ns début" (8.64 × 10^15) although it is the later instant.
  const struct {
    std::string text;
    std::int64_t raw;
  } rows[] = {
      {"ns avant", kFrom * kBillion - 1},
      {"ns début", kFrom * kBillion},
      {"ns fin", kBefore * kBillion - 1},
      {"ns après", kBefore * kBillion},
      {"s avant", kFrom - 1},
      {"s début", kFrom},
      {"s fin", kBefore - 1},
      {"s après", kBefore},
      {"ns 1990", -340 * 86'400 * kBillion},
      {"plus petite", std::numeric_limits<std::int64_t>::min()},
      {"plus grande", std::numeric_limits<std::int64_t>::max()},
      {"sans date de jonction", kFrom * kBillion + 5},  // the last one joined
  };
  for (const auto& row : rows) {
    home.add_message(chat, {.text = row.text, .date = row.raw, .handle = lea});
  }
  home.write();
  {
    // A join row left with the column's default rather than its message's date.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(home.database_path().c_str(), &raw), SQLITE_OK);
    const Database db(raw);
    // The join's copy of the date becomes 0, which lies outside the day tested below, while the
    // message's own date lies inside it. The message is still expected, so a selection resting on
    // the join's date alone would miss it.
    auto update = prepare(db,
                          "UPDATE chat_message_join SET message_date = 0 WHERE message_id = "
                          "(SELECT MAX(message_id) FROM chat_message_join)");
    ASSERT_TRUE(update);
    ASSERT_EQ(sqlite3_step(update->get()), SQLITE_DONE);
  }
  // A bound left out leaves that side open, and an empty selection takes every message, down to
  // the smallest and up to the largest raw date.
  const struct {
    const char* name;
    HistorySelection selection;
    std::vector<std::string> expected;
  } cases[] = {
      {"a day",
       {.from_unix_seconds = kUnix2001 + kFrom, .before_unix_seconds = kUnix2001 + kBefore},
       {"s début", "s fin", "ns début", "sans date de jonction", "ns fin"}},
      {"up to a day",
       {.before_unix_seconds = kUnix2001 + kFrom},
       {"plus petite", "ns 1990", "s avant", "ns avant"}},
      {"from a day",
       {.from_unix_seconds = kUnix2001 + kBefore},
       {"s après", "ns après", "plus grande"}},
      {"every day",
       {},
       {"plus petite", "ns 1990", "s avant", "s début", "s fin", "s après", "ns avant", "ns début",
        "sans date de jonction", "ns fin", "ns après", "plus grande"}},
  };
  ScopedEnv env("HOME", dir.path().string());
  const auto db = open_messages_database(messages_database_path());
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    const auto messages = read_messages(*db, chat.id(), "Moi", true, &c.selection);
    ASSERT_TRUE(messages) << c.name;
    std::vector<std::string> texts;
    for (const ChatMessage& message : *messages) texts.push_back(message.text);
    EXPECT_EQ(texts, c.expected) << c.name;
  }
}

// A history far longer than what the reader takes from SQLite at once, with texts of every
// storage and length, and most messages of three attachment rows, so that wherever the reader
// cuts the rows, messages have rows on both sides of a cut; then the same history broken near
// its end.
TEST_F(ReadMessages, ReadsALongHistoryWholeAndStopsAtABrokenRowNearItsEnd) {
  constexpr int kMessages = 7000;
  const TextStorage storages[] = {TextStorage::attributed_body, TextStorage::text_column,
                                  TextStorage::both};
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) {
    // Every 700th text is long enough to weigh more than many short ones together.
    std::string text = "message " + std::to_string(i) + std::string(i % 700 == 0 ? 40'000 : 0, 'x');
    MessageRow row{.text = text,
                   .storage = storages[i % 3],
                   .date = i,
                   .is_from_me = i % 5 == 0,
                   .handle = lea};
    // Messages 0, 8, 16 and so on have no attachment, 875 in all; the other 6,125 have three each,
    // which makes 18,375 attachments spread over the history.
    for (int a = 0; a < (i % 8 == 0 ? 0 : 3); ++a) {
      row.attachments.push_back({.transfer_name = std::to_string(i) + "-" + std::to_string(a)});
      // The labels are added after the row has taken its copy of the text, so they are part of the
      // expected line and not of the stored text.
      text += " " + std::to_string(i) + "-" + std::to_string(a);
    }
    expected.push_back(std::move(text));
    home.add_message(chat, row);
  }
  home.write();

  const auto messages = read();
  ASSERT_TRUE(messages);
  std::vector<std::string> read_back;
  for (const ChatMessage& message : *messages) {
    std::string line = message.text;
    for (const AttachmentRef& ref : message.attachments) line += " " + ref.label;
    read_back.push_back(std::move(line));
  }
  EXPECT_EQ(read_back, expected);
  // Index 6,999 is not a multiple of 5, so the handle is the sender; index 6,995 is one, so it is
  // the user. This checks senders at the far end of the history.
  EXPECT_EQ(messages->back().sender, "+33612345678");
  EXPECT_EQ(messages->at(kMessages - 5).sender, "Moi");

  // SQLite keeps a text that is not a number as text even in an integer column, so the row breaks
  // the date rule. Thousands of good messages surround it, and none of them may be returned.
  run_sql(home.database_path(),
          "UPDATE message SET date = 'plus tard' WHERE ROWID = " + std::to_string(kMessages - 10));
  const auto broken = read();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), StoreError::malformed_row);
}

// Ids are compared as text, so "9" and "09" are two ids. A repeated id keeps its first place, and
// an empty part is an id like the others, kept once: "9,4,9,,1" gives 9, 4, the empty id and 1. An
// empty input gives one empty id, not an empty list.
TEST(ConversationChatIds, SplitsAtCommasKeepingEachIdOnce) {
  EXPECT_EQ(conversation_chat_ids("12"), (std::vector<std::string_view>{"12"}));
  EXPECT_EQ(conversation_chat_ids(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(conversation_chat_ids("9,4,9,,1"), (std::vector<std::string_view>{"9", "4", "", "1"}));
  EXPECT_EQ(conversation_chat_ids(",,9,09,9,"), (std::vector<std::string_view>{"", "9", "09"}));
}

TEST_F(ReadMessages, ConversationIdIsBoundAsTextNeverSpliced) {
  home.add_message(chat, {.text = "seul message", .handle = lea});
  const auto other = home.add_chat({.chat_identifier = "autre", .handles = {lea}});
  home.add_message(other, {.text = "ailleurs", .handle = lea});
  home.write();

  ASSERT_EQ(read()->size(), 1u);
  // None of these holds a comma, so each is taken as one whole id. Two begin with 1, the id of the
  // chat that has a message: reading just the leading number, as an SQL cast to integer does,
  // would find it. The expected result is no message and no error, and the counts afterwards show
  // that both tables are untouched.
  for (const std::string id :
       {"1 OR 1=1", "'; DROP TABLE message; --", "1; DELETE FROM chat", "", "abc"}) {
    const auto messages = read(id);
    ASSERT_TRUE(messages) << id;
    EXPECT_TRUE(messages->empty()) << id;
  }
  EXPECT_EQ(count_rows("message"), 2);
  EXPECT_EQ(count_rows("chat"), 2);
}

// The file opens as a valid database, but the message tables are absent. SQLite resolves table
// names when it prepares a statement, so the failure comes then and not at opening.
TEST_F(ReadMessages, FailsWhenTheQueryCannotBePrepared) {
  home.write();
  ScratchFolder bare;
  const auto path = bare.path() / "chat.db";
  testing::run_sql(path, "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY)");
  const auto db = open_messages_database(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(read_messages(*db, "1", "Moi", false).error(), StoreError::prepare_failed);
}

TEST_F(ReadMessages, ReadsACommittedSnapshotWhileMessagesWrites) {
  home.add_message(chat, {.text = "avant", .handle = lea});
  home.write();

  // This connection stays open across both reads. Its transaction is still uncommitted during the
  // first one, which must neither wait for it nor see the new row; the second read opens a new
  // connection after the commit and finds both messages.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(home.database_path().c_str(), &raw), SQLITE_OK);
  const Database writer(raw);
  ASSERT_EQ(sqlite3_exec(writer.get(),
                         "BEGIN IMMEDIATE;"
                         "INSERT INTO message (guid, text, date) VALUES ('pendant', 'pendant', 9);"
                         "INSERT INTO chat_message_join VALUES (1, last_insert_rowid(), 9);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  auto during = read();
  ASSERT_TRUE(during);
  ASSERT_EQ(during->size(), 1u);
  EXPECT_EQ((*during)[0].text, "avant");

  ASSERT_EQ(sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(read()->size(), 2u);
}

// A writer that holds an exclusive lock (rollback journal) keeps readers out; the read waits
// up to the 5000 ms busy timeout.
class LockedDatabase : public ReadMessages {
 protected:
  // The order matters: the journal mode is changed while no other connection is open, and before
  // the lock is taken. In WAL mode an exclusive transaction would still let readers in, and the
  // tests below would have nothing to wait for.
  void SetUp() override {
    home.add_message(chat, {.text = "message", .handle = lea});
    home.write();
    testing::run_sql(home.database_path(), "PRAGMA journal_mode=DELETE");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(home.database_path().c_str(), &raw), SQLITE_OK);
    // The handle is owned before the lock is tried, so it is closed even if the assertion after it
    // ends the setup.
    writer.reset(raw);
    ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }

  // The column probe runs before the messages are read, so it is the first to meet the lock. A
  // wait that runs out is therefore reported as probe_failed and not as an error of the read.
  std::expected<std::vector<ChatMessage>, StoreError> read_with_probe() {
    ScopedEnv env("HOME", dir.path().string());
    const auto db = open_messages_database(messages_database_path());
    if (!db) return std::unexpected(db.error());
    const auto filter = column_exists(*db, ProbedTable::message, "associated_message_type");
    if (!filter) return std::unexpected(filter.error());
    return read_messages(*db, chat.id(), "Moi", *filter);
  }

  // Declared in the derived class, so the connection is closed before the base class destroys the
  // home and its folder.
  Database writer;
};

TEST_F(LockedDatabase, ShorterLockIsWaitedFor) {
  // The commit has to come from another thread because the read blocks this one. One second is
  // well within the timeout, so the read should succeed once the lock goes.
  auto released = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  const auto messages = read_with_probe();
  // Waits for the thread before any assertion can end the test, so that it is done with the writer
  // by the time the fixture is torn down.
  released.get();
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->size(), 1u);
}

TEST_F(LockedDatabase, LockHeldPastTheTimeoutFailsAndLeavesNothingOpen) {
  const auto started = std::chrono::steady_clock::now();
  const auto messages = read_with_probe();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error(), StoreError::probe_failed);
  // The limit is set below the 5,000 ms timeout to leave room for timing differences, yet high
  // enough to show that the read did wait instead of failing at once.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr);
  // The writer has to be closed before descriptors are counted, or its own would be among them.
  // The count of 0 then shows that the failed read closed its connection, and the last read shows
  // that the database is usable again.
  writer.reset();
  EXPECT_EQ(testing::descriptors_open_on(home.database_path()), 0);
  EXPECT_TRUE(read_with_probe());
}

}  // namespace
}  // namespace parlivo::store
