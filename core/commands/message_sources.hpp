#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/commands/dispatcher.hpp"
#include "core/export/messages_folder.hpp"

namespace parlivo::commands {

/// The sources conversations are read from: the Mac's own Messages database, and the phone
/// backups found on this machine. Shared by the commands, which name a source by `sourceId`.
/// The keys of the encrypted backups unlocked are held here, in memory only, until they are
/// locked again or this goes (the window closing, the harness ending): never on disk.
class MessageSources {
 public:
  MessageSources();
  ~MessageSources();
  MessageSources(const MessageSources&) = delete;
  MessageSources& operator=(const MessageSources&) = delete;

  /// [{"id": "mac", "name": "Messages sur ce Mac"}, {"id": "backup:<folder>", "name", "date",
  /// "system", "encrypted"[, "unlocked"][, "inProgress": true]}, …].
  Json list() const;

  /// Unlocks the encrypted backup named by `sourceId` with `password`, which is kept nowhere,
  /// nor ever written into an answer.
  CommandOutcome unlock(const Json& args);

  /// Forgets the keys of the backup named by `sourceId`.
  CommandOutcome lock(const Json& args);

  /// The source named by the optional `sourceId` of `args`: nothing (the Mac's own) when it is
  /// absent or "mac"; the page's sentence when it names no source that can be read now.
  std::expected<std::shared_ptr<const exports::MessagesSource>, Json> resolve(
      const Json& args, std::string_view command) const;

 private:
  /// The keys of one unlocked backup.
  struct Unlocked;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Unlocked>> unlocked_;  ///< by folder name
};

}  // namespace parlivo::commands
