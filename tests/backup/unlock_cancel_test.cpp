// Unlocking an encrypted backup can be cancelled while its derivation runs: the call answers at
// once, the derivation given up ends on its own thread with its keys wiped, and the backup stays
// locked until an unlocking that is let through.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core/commands/message_sources.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_backup.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace parlivo::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSource = "backup:chiffrée";

/// Keys handed out by the test's derivation, which tell when the last reference to them goes.
struct WatchedKeys {
  std::shared_ptr<const backup::ClassKeys> keys;
  std::promise<void> gone;
  ~WatchedKeys() { gone.set_value(); }
};

class BackupUnlocking : public testing::Test {
 protected:
  BackupUnlocking() {
    fixtures::FixtureHome home(mac_folder.path());
    const auto lea = home.add_handle("+33612345678");
    const auto chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    home.add_message(chat, {.text = "Coucou",
                            .date = fixtures::nanoseconds_since_2001(2026, 12, 24, 18, 0, 0),
                            .handle = lea});
    home.write();
    fixtures::write_backup(
        home, phone_home.path() / "Library/Application Support/MobileSync/Backup/chiffrée",
        {.password = "soleil"});
  }

  /// The real derivation, held until the test lets it through; each one's keys are watched.
  /// The gate is shared with the derivations, which a cancelled call leaves running.
  MessageSources::Unlocker held_derivation() {
    return [gate = gate](const fs::path& folder, std::string_view password)
               -> std::expected<std::shared_ptr<const backup::ClassKeys>, backup::UnlockError> {
      gate->started.release();
      gate->let_through.acquire();
      auto keys = backup::unlock_backup_at(folder, password);
      if (!keys) return keys;
      auto watched = std::make_shared<WatchedKeys>();
      watched->keys = std::move(*keys);
      {
        const std::lock_guard lock(gate->mutex);
        gate->keys_gone.push_back(watched->gone.get_future());
      }
      gate->derived.release();
      return std::shared_ptr<const backup::ClassKeys>(watched, watched->keys.get());
    };
  }

  MessageSources::EventSink recorded_events() {
    return [gate = gate](std::string_view name, const Json& payload) {
      const std::lock_guard lock(gate->mutex);
      gate->events.push_back(std::string(name) + " " + payload.dump());
    };
  }

  static Json unlock_args(const std::string& password) {
    return {{"sourceId", kSource}, {"password", password}};
  }

  static bool unlocked(const MessageSources& sources) {
    return sources.list().back().value("unlocked", false);
  }

  fixtures::ScratchFolder mac_folder{"parlivo-mac"};
  fixtures::ScratchFolder phone_home{"parlivo-phone"};
  test_support::ScopedHome scoped_home{phone_home.path()};
  struct Gate {
    std::counting_semaphore<> started{0};
    std::counting_semaphore<> let_through{0};
    std::counting_semaphore<> derived{0};
    std::mutex mutex;
    std::vector<std::future<void>> keys_gone;
    std::vector<std::string> events;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::counting_semaphore<>& started = gate->started;
  std::counting_semaphore<>& let_through = gate->let_through;
  std::counting_semaphore<>& derived = gate->derived;
  std::vector<std::future<void>>& keys_gone = gate->keys_gone;
  std::vector<std::string>& events = gate->events;
};

TEST_F(BackupUnlocking, ACancelledUnlockingAnswersAtOnceAndKeepsNothingOfItsDerivation) {
  MessageSources sources(recorded_events(), held_derivation());
  Json args = unlock_args("soleil");
  CommandOutcome cancelled;
  std::thread call([&] { cancelled = sources.unlock(args); });
  started.acquire();
  EXPECT_EQ(sources.cancel_unlock({{"sourceId", kSource}}), CommandOutcome(Json(nullptr)));
  // Answered while its derivation is still held.
  call.join();
  EXPECT_EQ(cancelled, CommandOutcome(std::unexpected(Json("Déverrouillage annulé."))));
  EXPECT_EQ(args["password"], std::string(6, '\0'));
  EXPECT_FALSE(unlocked(sources));

  // The derivation given up ends on its own, and its keys go with it.
  let_through.release();
  derived.acquire();
  ASSERT_EQ(keys_gone.size(), 1u);
  EXPECT_EQ(keys_gone[0].wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(unlocked(sources));
  const auto still_locked = sources.resolve({{"sourceId", kSource}}, "list_conversations");
  ASSERT_FALSE(still_locked);
  EXPECT_EQ(still_locked.error(),
            Json("Cette sauvegarde est chiffrée\u202F: déverrouillez-la d’abord."));

  // An unlocking let through unlocks, and its keys are kept.
  let_through.release();
  EXPECT_EQ(sources.unlock(unlock_args("soleil")), CommandOutcome(Json(nullptr)));
  EXPECT_TRUE(unlocked(sources));
  EXPECT_TRUE(sources.resolve({{"sourceId", kSource}}, "list_conversations").has_value());
  ASSERT_EQ(keys_gone.size(), 2u);
  EXPECT_EQ(keys_gone[1].wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  const std::string event = R"(unlock-progress {"sourceId":"backup:chiffrée","phase":"deriving"})";
  EXPECT_EQ(events, (std::vector<std::string>{event, event}));
}

TEST_F(BackupUnlocking, ASecondUnlockingTakesThePlaceOfTheFirstAndNothingElseIsCancelled) {
  MessageSources sources({}, held_derivation());
  // A password given for no backup is wiped all the same.
  Json nowhere = {{"sourceId", "backup:absente"}, {"password", "soleil"}};
  EXPECT_EQ(sources.unlock(nowhere),
            CommandOutcome(std::unexpected(Json("Cette sauvegarde est introuvable."))));
  EXPECT_EQ(nowhere["password"], std::string(6, '\0'));
  EXPECT_EQ(sources.cancel_unlock({{"sourceId", kSource}}), CommandOutcome(Json(nullptr)));
  EXPECT_EQ(sources.cancel_unlock(Json::object()),
            CommandOutcome(std::unexpected(
                Json("Argument manquant pour la commande cancel_unlock : sourceId"))));
  CommandOutcome first;
  std::thread call([&] { first = sources.unlock(unlock_args("pas le bon")); });
  started.acquire();
  CommandOutcome second;
  std::thread again([&] { second = sources.unlock(unlock_args("soleil")); });
  call.join();
  EXPECT_EQ(first, CommandOutcome(std::unexpected(Json("Déverrouillage annulé."))));
  // The first derivation, then the second, let through.
  let_through.release();
  started.acquire();
  let_through.release();
  again.join();
  EXPECT_EQ(second, CommandOutcome(Json(nullptr)));
  EXPECT_TRUE(unlocked(sources));
}

}  // namespace
}  // namespace parlivo::commands
