// The export command as the window runs it: on the export thread, with progress and missing-file
// events, cancellation, and the window's thread left free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/commands/application_commands.hpp"
#include "core/store/database.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::exports {
namespace {

using commands::Json;

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::quoted;
using test_support::run_command;
using test_support::ScratchFolder;
using ::testing::ElementsAre;

constexpr int kAlbumPhotos = 60;
/// Photos of the album whose file is not on the machine.
bool is_missing_photo(int n) {
  return n % 20 == 7;
}
constexpr int kAlbumMissing = 3;

/// A home whose chat 1 ("Album") holds many photos, three of them missing; chat 2 ("Solo") a
/// text and one missing photo; chat 3 ("Complet") two photos, all present.
void build_home(const fs::path& home) {
  fixtures::FixtureHome fixture(home);
  const auto lea = fixture.add_handle("+33612345678");
  const auto album = fixture.add_chat({.chat_identifier = "chat-album", .handles = {lea}});
  const auto solo = fixture.add_chat({.chat_identifier = "chat-solo", .handles = {lea}});
  const auto complete = fixture.add_chat({.chat_identifier = "chat-complet", .handles = {lea}});
  const auto photo = [](const std::string& name, bool present) {
    fixtures::AttachmentRow row{.filename = "~/Library/Messages/Attachments/" + name,
                                .transfer_name = name,
                                .mime_type = "image/jpeg"};
    if (present) row.content = std::string(64 * 1024, static_cast<char>('a' + name.size() % 26));
    return row;
  };
  const auto date = fixtures::nanoseconds_since_2001(2024, 7, 1, 10, 0, 0);
  for (int n = 0; n < kAlbumPhotos; ++n) {
    const std::string name = "IMG_" + std::to_string(1000 + n) + ".JPG";
    fixture.add_message(album, {.text = "Photo " + std::to_string(n),
                                .date = date + n * 1'000'000'000LL,
                                .handle = lea,
                                .attachments = {photo(name, !is_missing_photo(n))}});
  }
  fixture.add_message(solo, {.text = "Bonjour", .date = date, .handle = lea});
  fixture.add_message(solo, {.date = date + 1, .attachments = {photo("parti.jpg", false)}});
  fixture.add_message(complete, {.date = date, .attachments = {photo("a.jpg", true)}});
  fixture.add_message(complete, {.date = date + 1, .attachments = {photo("b.jpg", true)}});
  fixture.write();
}

/// What the window would have seen, in order: events and replies.
struct Seen {
  std::string event;  ///< empty for a reply
  Json payload;
};

class LongExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new ScratchFolder;
    build_home(home_->path());
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    ::setenv("HOME", home_->path().c_str(), 1);
    commands::ApplicationServices services;
    services.events = [this](std::string_view name, const Json& payload) {
      if (on_event) on_event(name, payload);
      record({std::string(name), payload});
    };
    services.begin_activity = [this](std::string_view reason) {
      EXPECT_EQ(reason, "Création d’une archive ZIP");
      return std::make_unique<CountedActivity>(activities_);
    };
    commands = commands::register_application_commands(dispatcher, services);
  }

  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  void record(Seen seen) {
    const std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  std::vector<Seen> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

  /// Starts an export of chat `id`; the future settles with its reply.
  /// `export_id`, when given, is the page's name for this export.
  std::future<commands::CommandOutcome> start_export(
      const std::string& id, const std::string& name, const fs::path& output,
      std::optional<std::string> export_id = std::nullopt) {
    auto settled = std::make_shared<std::promise<commands::CommandOutcome>>();
    auto future = settled->get_future();
    Json args = {{"conversationId", id},
                 {"conversationName", name},
                 {"selfName", "Moi"},
                 {"outputDirectory", output.string()}};
    if (export_id) args["exportId"] = *export_id;
    dispatcher.dispatch("export_conversation", args,
                        [this, settled](commands::CommandOutcome outcome) {
                          record({"", outcome ? *outcome : outcome.error()});
                          settled->set_value(std::move(outcome));
                        });
    return future;
  }

  commands::CommandOutcome call_now(std::string_view command, const Json& args = Json::object()) {
    std::optional<commands::CommandOutcome> answer;
    dispatcher.dispatch(command, args, [&](commands::CommandOutcome outcome) { answer = outcome; });
    EXPECT_TRUE(answer.has_value()) << command << " did not answer before returning";
    return answer.value_or(std::unexpected(Json("no answer")));
  }

  commands::CommandOutcome call_and_wait(std::string_view command,
                                         const Json& args = Json::object()) {
    std::promise<commands::CommandOutcome> settled;
    auto answer = settled.get_future();
    dispatcher.dispatch(command, args, [&settled](commands::CommandOutcome outcome) {
      settled.set_value(outcome);
    });
    return answer.get();
  }

  /// How many system activities the exports began and ended.
  struct ActivityCount {
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
  };

  const ActivityCount& activities() const { return activities_; }

  /// Runs on the export thread before each event is recorded.
  std::function<void(std::string_view, const Json&)> on_event;
  commands::CommandDispatcher dispatcher;
  commands::ApplicationCommands commands;

 private:
  class CountedActivity final : public commands::SystemActivity {
   public:
    explicit CountedActivity(ActivityCount& count) : count_(count) { ++count_.begun; }
    ~CountedActivity() override { ++count_.ended; }

   private:
    ActivityCount& count_;
  };

  static ScratchFolder* home_;
  std::optional<std::string> saved_home_;
  ActivityCount activities_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

ScratchFolder* LongExport::home_ = nullptr;

/// Holds the home's Messages database locked, as Messages does while it writes, until released.
/// The database is first switched to the rollback journal, under which a writer's exclusive lock
/// keeps readers waiting (a write-ahead log would let them read).
class DatabaseLock {
 public:
  DatabaseLock() {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(store::messages_database_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    EXPECT_EQ(sqlite3_exec(db_.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }

  void release() {
    EXPECT_EQ(sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }

 private:
  store::Database db_;
};

std::vector<std::string> archive_entries(const fs::path& archive) {
  const auto listing = run_command("zipinfo -1 " + quoted(archive.string()));
  std::vector<std::string> names;
  std::string line;
  for (const char c : listing.output) {
    if (c != '\n') {
      line += c;
    } else {
      names.push_back(std::move(line));
      line.clear();
    }
  }
  return names;
}

std::size_t media_count(const fs::path& archive) {
  std::size_t count = 0;
  for (const auto& name : archive_entries(archive)) {
    count += name.find("/Médias/") != std::string::npos && !name.ends_with('/');
  }
  return count;
}

/// A latch the export thread waits on while the test does something else.
struct Hold {
  std::promise<void> reached;
  std::promise<void> released;
  std::shared_future<void> release_signal = released.get_future().share();
  bool armed = true;
  void wait_here() {
    if (!armed) return;
    armed = false;
    reached.set_value();
    release_signal.wait();
  }
};

TEST_F(LongExport, TheCallersThreadAnswersWhileAnExportRunsAndExportsRunOneAfterTheOther) {
  ScratchFolder first_output;
  ScratchFolder second_output;
  Hold hold;
  on_event = [&](std::string_view name, const Json& payload) {
    if (name == "export-progress" && payload["phase"] == "copying") hold.wait_here();
  };
  auto first = start_export("1", "Album", first_output.path());
  auto second = start_export("3", "Complet", second_output.path());
  hold.reached.get_future().wait();

  // The export is held in the middle of its copies; the listing still answers.
  const auto listing = call_and_wait("list_conversations");
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(listing->size(), 1u);  // the three chats with Léa, listed as one conversation
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  hold.released.set_value();

  EXPECT_EQ(first.get(), Json((first_output / "Parlivo — Album.zip").string()));
  EXPECT_EQ(second.get(), Json((second_output / "Parlivo — Complet.zip").string()));
  EXPECT_EQ(media_count(first_output / "Parlivo — Album.zip"), kAlbumPhotos - kAlbumMissing);
  EXPECT_THAT(
      archive_entries(second_output / "Parlivo — Complet.zip"),
      ::testing::IsSupersetOf({"Parlivo — Complet/_chat.txt", "Parlivo — Complet/Médias/a.jpg",
                               "Parlivo — Complet/Médias/b.jpg"}));

  // The second export began reading only after the first one had answered.
  const auto all = seen();
  std::vector<std::string> outline;
  for (const auto& entry : all) {
    if (entry.event.empty()) outline.push_back("reply");
    if (entry.event == "export-progress" && entry.payload["phase"] == "reading") {
      outline.push_back("reading");
    }
  }
  EXPECT_THAT(outline, ElementsAre("reading", "reply", "reading", "reply"));
}

TEST_F(LongExport, ProgressGoesForwardAndTheLastCopyCountIsEveryFile) {
  ScratchFolder output;
  ASSERT_TRUE(start_export("1", "Album", output.path()).get().has_value());

  std::vector<Json> progress;
  for (const auto& entry : seen()) {
    if (entry.event == "export-progress") progress.push_back(entry.payload);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (Json{{"phase", "reading"}, {"done", 0}, {"total", 0}}));
  const auto rank = [](const Json& event) {
    const std::string phase = event["phase"];
    return phase == "reading" ? 0 : phase == "copying" ? 1 : 2;
  };
  std::optional<Json> last_copy;
  for (std::size_t i = 1; i < progress.size(); ++i) {
    const Json& before = progress[i - 1];
    const Json& now = progress[i];
    ASSERT_LE(rank(before), rank(now)) << before << " then " << now;
    if (rank(before) == rank(now)) {
      // Within a phase the count never goes back, and each event brings news: a file copied,
      // or one missing that lowers the total.
      EXPECT_LE(before["done"].get<std::uint64_t>(), now["done"].get<std::uint64_t>())
          << before << " then " << now;
      EXPECT_TRUE(before["done"] != now["done"] || before["total"] > now["total"])
          << before << " then " << now;
    }
    EXPECT_LE(now["done"].get<std::uint64_t>(), now["total"].get<std::uint64_t>()) << now;
    if (now["phase"] == "copying") last_copy = now;
  }
  ASSERT_TRUE(last_copy.has_value());
  EXPECT_EQ(*last_copy, (Json{{"phase", "copying"},
                              {"done", kAlbumPhotos - kAlbumMissing},
                              {"total", kAlbumPhotos - kAlbumMissing}}));
  EXPECT_EQ(progress.back()["phase"], "writing");
}

TEST_F(LongExport, CancelAtAnyPhaseAnswersTheSentenceAndLeavesTheFolderAsItWas) {
  for (const char* phase : {"reading", "copying", "writing"}) {
    ScratchFolder output;
    run_command("echo notes > " + quoted((output / "notes.txt").string()));
    bool asked = false;
    on_event = [&](std::string_view name, const Json& payload) {
      if (!asked && name == "export-progress" && payload["phase"] == phase) {
        asked = true;
        EXPECT_EQ(call_now("cancel_export"), Json(nullptr));
      }
    };
    EXPECT_EQ(start_export("1", "Album", output.path()).get(),
              std::unexpected(Json("Création annulée.")))
        << phase;
    EXPECT_TRUE(asked) << phase;
    EXPECT_EQ(entries_of(output.path()), std::set<std::string>{"notes.txt"}) << phase;
  }
}

TEST_F(LongExport, CancelStopsOnlyTheRunningExport) {
  // With nothing running, a cancel changes nothing.
  EXPECT_EQ(call_now("cancel_export"), Json(nullptr));
  ScratchFolder output;
  Hold hold;
  on_event = [&](std::string_view name, const Json& payload) {
    if (name == "export-progress" && payload["phase"] == "copying") hold.wait_here();
  };
  auto running = start_export("1", "Album", output.path());
  auto waiting = start_export("3", "Complet", output.path());
  hold.reached.get_future().wait();
  EXPECT_EQ(call_now("cancel_export"), Json(nullptr));
  hold.released.set_value();
  EXPECT_EQ(running.get(), std::unexpected(Json("Création annulée.")));
  EXPECT_EQ(waiting.get(), Json((output / "Parlivo — Complet.zip").string()));
  EXPECT_EQ(entries_of(output.path()), std::set<std::string>{"Parlivo — Complet.zip"});
}

TEST_F(LongExport, CancelReachesTheExportItNamesEvenWhileItWaits) {
  ScratchFolder output;
  Hold hold;
  on_event = [&](std::string_view name, const Json& payload) {
    if (name == "export-progress" && payload["phase"] == "copying") hold.wait_here();
  };
  auto running = start_export("1", "Album", output.path(), "a");
  auto waiting = start_export("3", "Complet", output.path(), "b");
  auto other = start_export("2", "Solo", output.path(), "c");
  hold.reached.get_future().wait();
  EXPECT_EQ(call_now("cancel_export", {{"exportId", "b"}}), Json(nullptr));
  EXPECT_EQ(call_now("cancel_export", {{"exportId", "inconnu"}}), Json(nullptr));
  EXPECT_EQ(call_now("cancel_export", {{"exportId", 2}}),
            std::unexpected(Json("Argument invalide pour la commande cancel_export : exportId "
                                 "doit être une chaîne")));
  hold.released.set_value();
  EXPECT_EQ(running.get(), Json((output / "Parlivo — Album.zip").string()));
  EXPECT_EQ(waiting.get(), std::unexpected(Json("Création annulée.")));
  EXPECT_EQ(other.get(), Json((output / "Parlivo — Solo.zip").string()));
  EXPECT_EQ(entries_of(output.path()),
            (std::set<std::string>{"Parlivo — Album.zip", "Parlivo — Solo.zip"}));
  // A cancel ends with its export: a later one under the same id runs.
  EXPECT_EQ(start_export("3", "Complet", output.path(), "b").get(),
            Json((output / "Parlivo — Complet.zip").string()));
}

TEST_F(LongExport, ACancelSentRightAfterTheExportAlwaysStopsIt) {
  ScratchFolder output;
  for (int i = 0; i < 20; ++i) {
    auto exporting = start_export("3", "Complet", output.path());
    EXPECT_EQ(call_now("cancel_export"), Json(nullptr));
    EXPECT_EQ(exporting.get(), std::unexpected(Json("Création annulée."))) << i;
  }
  EXPECT_TRUE(entries_of(output.path()).empty());
}

TEST_F(LongExport, MissingFilesAreCountedInAnEventJustBeforeTheReply) {
  const struct {
    std::string chat;
    std::string name;
    std::optional<int> missing;
  } cases[] = {{"1", "Album", kAlbumMissing}, {"2", "Solo", 1}, {"3", "Complet", std::nullopt}};
  for (const auto& c : cases) {
    ScratchFolder output;
    const auto before = seen().size();
    ASSERT_TRUE(start_export(c.chat, c.name, output.path()).get().has_value()) << c.name;
    const auto all = seen();
    ASSERT_GT(all.size(), before + 1);
    const Seen& reply = all.back();
    const Seen& last_event = all[all.size() - 2];
    EXPECT_TRUE(reply.event.empty());
    if (c.missing) {
      EXPECT_EQ(last_event.event, "export-missing") << c.name;
      EXPECT_EQ(last_event.payload, (Json{{"count", *c.missing}})) << c.name;
    } else {
      for (std::size_t i = before; i < all.size(); ++i) {
        EXPECT_NE(all[i].event, "export-missing") << c.name;
      }
    }
  }
}

TEST_F(LongExport, EachExportIsDeclaredToTheSystemFromItsArrivalUntilItsReply) {
  ScratchFolder output;
  Hold hold;
  on_event = [&](std::string_view name, const Json& payload) {
    if (name == "export-progress" && payload["phase"] == "copying") hold.wait_here();
  };
  auto running = start_export("1", "Album", output.path());
  auto waiting = start_export("3", "Complet", output.path());
  hold.reached.get_future().wait();
  EXPECT_EQ(activities().begun, 2);
  EXPECT_EQ(activities().ended, 0);
  // A call refused as it arrives declares nothing (its refusal waits its turn in the queue).
  std::promise<commands::CommandOutcome> refused;
  dispatcher.dispatch("export_conversation", {{"conversationId", "1"}},
                      [&refused](commands::CommandOutcome outcome) { refused.set_value(outcome); });
  EXPECT_EQ(activities().begun, 2);

  hold.released.set_value();
  ASSERT_TRUE(running.get().has_value());
  ASSERT_TRUE(waiting.get().has_value());
  EXPECT_FALSE(refused.get_future().get().has_value());
  EXPECT_EQ(activities().ended, 2);
  // Failed and cancelled exports end theirs too.
  EXPECT_FALSE(start_export("999", "Absente", output.path()).get().has_value());
  on_event = [&](std::string_view name, const Json&) {
    if (name == "export-progress") commands.cancel_all_exports();
  };
  EXPECT_EQ(start_export("1", "Album", output.path()).get(),
            std::unexpected(Json("Création annulée.")));
  EXPECT_EQ(activities().begun, 4);
  EXPECT_EQ(activities().ended, 4);
}

TEST_F(LongExport, QuittingCancelsTheRunningExportAndNoWaitingOneStarts) {
  ScratchFolder output;
  Hold hold;
  on_event = [&](std::string_view name, const Json& payload) {
    if (name == "export-progress" && payload["phase"] == "copying") hold.wait_here();
  };
  auto running = start_export("1", "Album", output.path(), "a");
  auto waiting = start_export("3", "Complet", output.path(), "b");
  auto last = start_export("2", "Solo", output.path());
  hold.reached.get_future().wait();
  const auto started_before = std::ranges::count_if(seen(), [](const Seen& entry) {
    return entry.payload.is_object() && entry.payload.value("phase", "") == "reading";
  });

  commands.cancel_all_exports();
  hold.released.set_value();

  for (auto* exporting : {&running, &waiting, &last}) {
    EXPECT_EQ(exporting->get(), std::unexpected(Json("Création annulée.")));
  }
  const auto started_after = std::ranges::count_if(seen(), [](const Seen& entry) {
    return entry.payload.is_object() && entry.payload.value("phase", "") == "reading";
  });
  EXPECT_EQ(started_before, 1);
  EXPECT_EQ(started_after, 1);
  EXPECT_TRUE(entries_of(output.path()).empty());
  EXPECT_EQ(activities().ended, 3);
}

TEST_F(LongExport, ACancelStopsTheReadingEvenWhileTheDatabaseIsLocked) {
  ScratchFolder output;
  DatabaseLock lock;
  on_event = [&](std::string_view name, const Json& payload) {
    if (name == "export-progress" && payload["phase"] == "reading") commands.cancel_all_exports();
  };
  // Answered while the lock is still held: a reading that waited for it out would answer that
  // the conversation cannot be read.
  EXPECT_EQ(start_export("1", "Album", output.path()).get(),
            std::unexpected(Json("Création annulée.")));
  lock.release();
  EXPECT_TRUE(entries_of(output.path()).empty());
}

TEST_F(LongExport, TheListingWaitsForALockedDatabaseOffTheCallersThread) {
  DatabaseLock lock;
  std::promise<commands::CommandOutcome> listed;
  auto listing = listed.get_future();
  dispatcher.dispatch("list_conversations", Json::object(),
                      [&listed](commands::CommandOutcome outcome) { listed.set_value(outcome); });
  // Dispatch has returned, and the listing still waits for the lock; the caller's thread
  // answers its own commands meanwhile.
  EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(call_now("cancel_export"), Json(nullptr));
  EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  lock.release();
  const auto conversations = listing.get();
  ASSERT_TRUE(conversations.has_value()) << conversations.error();
  EXPECT_EQ(conversations->size(), 1u);  // the three chats with Léa, as one
}

}  // namespace
}  // namespace parlivo::exports
