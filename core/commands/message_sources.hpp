#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/export/messages_folder.hpp"

namespace parlivo::commands {

/// The event an unlocking sends from its own thread as its derivation starts: {"sourceId",
/// "phase": "deriving"}. The derivation tells nothing of its progress until it ends, with the
/// call's reply.
inline constexpr std::string_view kUnlockProgressEvent = "unlock-progress";

/// The sources conversations are read from: the Mac's own Messages database, the phone backups
/// found on this machine and those the user added with the folder picker (remembered in the
/// application's data folder). Shared by the commands, which name a source by `sourceId`.
/// The keys of the encrypted backups unlocked are held here, in memory only, until they are
/// locked again or this goes (the window closing, the harness ending): never on disk.
class MessageSources {
 public:
  using EventSink = std::function<void(std::string_view name, const Json& payload)>;
  /// Unlocks the encrypted backup at a folder with a password: backup::unlock_backup_at, which
  /// a test replaces to hold the derivation where it likes.
  using Unlocker =
      std::function<std::expected<std::shared_ptr<const backup::ClassKeys>, backup::UnlockError>(
          const std::filesystem::path& folder, std::string_view password)>;

  /// `events` hears of each unlocking's progress (none without it).
  explicit MessageSources(EventSink events = {}, Unlocker unlocker = backup::unlock_backup_at);
  ~MessageSources();
  MessageSources(const MessageSources&) = delete;
  MessageSources& operator=(const MessageSources&) = delete;

  /// [{"id": "mac", "name": "Messages sur ce Mac"}, {"id": "backup:<folder>", "name", "date",
  /// "system", "encrypted"[, "unlocked"][, "inProgress": true]}, …], then the added backups
  /// alike, as {"id": "added-backup:<n>", …}; an added folder that has gone is left out.
  Json list() const;

  /// Adds the backup at `folder` (a folder the user chose in the picker) to the sources, and
  /// answers its entry as list() gives it. A folder already listed answers its entry; one that
  /// is not a readable backup, the page's sentence.
  CommandOutcome add(const Json& args);

  /// Unlocks the encrypted backup named by `sourceId` with `password`, which is kept nowhere,
  /// nor ever written into an answer; the call's own copy of it is wiped as it is read. The
  /// derivation runs on a thread of its own, which the call stops waiting for once cancel()
  /// names it: it then answers at once, and the derivation's keys are wiped when it ends.
  CommandOutcome unlock(const Json& args);

  /// Stops the unlocking of the backup named by `sourceId`, if one is under way: its call
  /// answers "Déverrouillage annulé." and the backup stays locked.
  CommandOutcome cancel_unlock(const Json& args);

  /// Forgets the keys of the backup named by `sourceId`.
  CommandOutcome lock(const Json& args);

  /// The source named by the optional `sourceId` of `args`: nothing (the Mac's own) when it is
  /// absent or "mac"; the page's sentence when it names no source that can be read now.
  std::expected<std::shared_ptr<const exports::MessagesSource>, Json> resolve(
      const Json& args, std::string_view command) const;

 private:
  /// The keys of one unlocked backup.
  struct Unlocked;
  /// One unlocking under way.
  struct Attempt;

  /// The folder of the backup `id` names: a folder of backups_folder() or one added; the page's
  /// sentence for any other id.
  std::expected<std::filesystem::path, Json> backup_folder(std::string_view id) const;
  /// The folders added, read from their file once (the mutex held).
  std::vector<std::filesystem::path>& added_folders() const;

  EventSink events_;
  Unlocker unlocker_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Unlocked>> unlocked_;  ///< by source id
  std::map<std::string, std::shared_ptr<Attempt>> unlocking_;        ///< by source id
  /// In the order added: the n-th is "added-backup:<n>" for as long as this lives.
  mutable std::optional<std::vector<std::filesystem::path>> added_;
};

}  // namespace parlivo::commands
