#include "core/commands/message_sources.hpp"

#include <ctime>
#include <string>

#include "core/backup/backup.hpp"

namespace parlivo::commands {

namespace {

constexpr std::string_view kMacSourceId = "mac";

constexpr std::string_view kBackupPrefix = "backup:";

/// "2027-01-03T10:15:00", in the machine's time zone.
std::string local_date_time(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) return "";
  char text[32];
  const std::size_t written = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(text, written);
}

Json backup_error_sentence(backup::BackupError error) {
  switch (error) {
    case backup::BackupError::not_found:
      return "Cette sauvegarde est introuvable.";
    case backup::BackupError::in_progress:
      return "Cette sauvegarde n’est pas terminée.";
    case backup::BackupError::locked:
      return "Cette sauvegarde est chiffrée\u202F: déverrouillez-la d’abord.";
    case backup::BackupError::unreadable:
      break;
  }
  return "Impossible de lire cette sauvegarde.";
}

}  // namespace

struct MessageSources::Unlocked {
  std::shared_ptr<const backup::ClassKeys> keys;
};

MessageSources::MessageSources() = default;
// The keys go with the last reference to them: an export still running keeps its own.
MessageSources::~MessageSources() = default;

Json MessageSources::list() const {
  Json sources = Json::array();
  sources.push_back({{"id", kMacSourceId}, {"name", "Messages sur ce Mac"}});
  for (const auto& found : backup::list_backups()) {
    Json entry = {{"id", std::string(kBackupPrefix) + found.folder_name},
                  {"name", found.device_name},
                  {"system", found.system_version},
                  {"encrypted", found.encrypted}};
    entry["date"] = found.last_backup ? Json(local_date_time(*found.last_backup)) : Json(nullptr);
    if (found.encrypted) {
      const std::lock_guard lock(mutex_);
      entry["unlocked"] = unlocked_.contains(found.folder_name);
    }
    if (found.in_progress) entry["inProgress"] = true;
    sources.push_back(std::move(entry));
  }
  return sources;
}

std::expected<std::shared_ptr<const exports::MessagesSource>, Json> MessageSources::resolve(
    const Json& args, std::string_view command) const {
  if (!args.contains("sourceId")) return nullptr;
  auto id = string_argument(args, command, "sourceId");
  if (!id) return std::unexpected(id.error());
  if (*id == kMacSourceId) return nullptr;
  if (id->starts_with(kBackupPrefix)) {
    const std::string folder_name = id->substr(kBackupPrefix.size());
    std::shared_ptr<const backup::ClassKeys> keys;
    {
      const std::lock_guard lock(mutex_);
      if (const auto found = unlocked_.find(folder_name); found != unlocked_.end()) {
        keys = found->second->keys;
      }
    }
    auto opened = backup::open_backup(folder_name, std::move(keys));
    if (!opened) return std::unexpected(backup_error_sentence(opened.error()));
    return std::move(*opened);
  }
  return std::unexpected(Json("Cette sauvegarde est introuvable."));
}

namespace {

/// The folder name of a backup's `sourceId`.
std::expected<std::string, Json> backup_folder_argument(const Json& args,
                                                        std::string_view command) {
  auto id = string_argument(args, command, "sourceId");
  if (!id) return std::unexpected(id.error());
  if (!id->starts_with(kBackupPrefix)) {
    return std::unexpected(Json("Cette sauvegarde est introuvable."));
  }
  return id->substr(kBackupPrefix.size());
}

}  // namespace

CommandOutcome MessageSources::unlock(const Json& args) {
  constexpr std::string_view command = "unlock_source";
  auto folder_name = backup_folder_argument(args, command);
  if (!folder_name) return std::unexpected(folder_name.error());
  // Looked at where it is rather than copied out (string_argument would copy it), and said
  // without its value, which may be the password itself.
  const auto password = args.find("password");
  if (password == args.end()) {
    return std::unexpected(Json("Argument manquant pour la commande unlock_source : password"));
  }
  if (!password->is_string()) {
    return std::unexpected(
        Json("Argument invalide pour la commande unlock_source : password "
             "doit être une chaîne"));
  }
  auto keys = backup::unlock_backup(*folder_name, password->get_ref<const std::string&>());
  if (!keys) {
    switch (keys.error()) {
      case backup::UnlockError::not_found:
        return std::unexpected(Json("Cette sauvegarde est introuvable."));
      case backup::UnlockError::in_progress:
        return std::unexpected(Json("Cette sauvegarde n’est pas terminée."));
      case backup::UnlockError::wrong_password:
        return std::unexpected(Json("Mot de passe incorrect pour cette sauvegarde."));
      case backup::UnlockError::not_encrypted:
        return Json(nullptr);
      case backup::UnlockError::unreadable:
        break;
    }
    return std::unexpected(Json("Impossible de lire cette sauvegarde."));
  }
  auto unlocked = std::make_shared<Unlocked>();
  unlocked->keys = std::move(*keys);
  const std::lock_guard lock(mutex_);
  unlocked_.insert_or_assign(std::move(*folder_name), std::move(unlocked));
  return Json(nullptr);
}

CommandOutcome MessageSources::lock(const Json& args) {
  auto folder_name = backup_folder_argument(args, "lock_source");
  if (!folder_name) return std::unexpected(folder_name.error());
  const std::lock_guard lock(mutex_);
  unlocked_.erase(*folder_name);
  return Json(nullptr);
}

}  // namespace parlivo::commands
