#include "core/commands/message_sources.hpp"

#include <ctime>
#include <string>

#if PARLIVO_PHONE_BACKUPS
#include "core/backup/backup.hpp"
#endif

namespace parlivo {

namespace {

constexpr std::string_view kMacSourceId = "mac";
constexpr std::string_view kBackupPrefix = "backup:";

#if PARLIVO_PHONE_BACKUPS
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
#endif

}  // namespace

Json MessageSources::list() const {
  Json sources = Json::array();
  sources.push_back({{"id", kMacSourceId}, {"name", "Messages sur ce Mac"}});
#if PARLIVO_PHONE_BACKUPS
  for (const auto& found : backup::list_backups()) {
    Json entry = {{"id", std::string(kBackupPrefix) + found.folder_name},
                  {"name", found.device_name},
                  {"system", found.system_version},
                  {"encrypted", found.encrypted}};
    entry["date"] = found.last_backup ? Json(local_date_time(*found.last_backup)) : Json(nullptr);
    if (found.in_progress) entry["inProgress"] = true;
    sources.push_back(std::move(entry));
  }
#endif
  return sources;
}

std::expected<std::shared_ptr<const MessagesSource>, Json> MessageSources::resolve(
    const Json& args, std::string_view command) const {
  if (!args.contains("sourceId")) return nullptr;
  auto id = string_argument(args, command, "sourceId");
  if (!id) return std::unexpected(id.error());
  if (*id == kMacSourceId) return nullptr;
#if PARLIVO_PHONE_BACKUPS
  if (id->starts_with(kBackupPrefix)) {
    auto opened = backup::open_backup(std::string_view(*id).substr(kBackupPrefix.size()));
    if (!opened) return std::unexpected(backup_error_sentence(opened.error()));
    return std::move(*opened);
  }
#endif
  return std::unexpected(Json("Cette sauvegarde est introuvable."));
}

}  // namespace parlivo
