#include "core/commands/message_sources.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/backup/added_backups.hpp"

namespace parlivo::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMacSourceId = "mac";

/// A backup of backups_folder(), by its folder's name.
constexpr std::string_view kBackupPrefix = "backup:";
/// A backup the user added, by its rank among those added: never a folder's name, so that no
/// folder found in backups_folder() can take its id.
constexpr std::string_view kAddedBackupPrefix = "added-backup:";

constexpr std::string_view kNotFound = "Cette sauvegarde est introuvable.";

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
      return kNotFound;
    case backup::BackupError::in_progress:
      return "Cette sauvegarde n’est pas terminée.";
    case backup::BackupError::locked:
      return "Cette sauvegarde est chiffrée\u202F: déverrouillez-la d’abord.";
    case backup::BackupError::unreadable:
      break;
  }
  return "Impossible de lire cette sauvegarde.";
}

Json unlock_error_sentence(backup::UnlockError error) {
  switch (error) {
    case backup::UnlockError::not_found:
      return kNotFound;
    case backup::UnlockError::in_progress:
      return "Cette sauvegarde n’est pas terminée.";
    case backup::UnlockError::wrong_password:
      return "Mot de passe incorrect pour cette sauvegarde.";
    case backup::UnlockError::not_encrypted:
    case backup::UnlockError::unreadable:
      break;
  }
  return "Impossible de lire cette sauvegarde.";
}

/// A source's entry in the listing.
Json source_entry(std::string id, const backup::BackupInfo& found, bool unlocked) {
  Json entry = {{"id", std::move(id)},
                {"name", found.device_name},
                {"system", found.system_version},
                {"encrypted", found.encrypted}};
  entry["date"] = found.last_backup ? Json(local_date_time(*found.last_backup)) : Json(nullptr);
  if (found.encrypted) entry["unlocked"] = unlocked;
  if (found.in_progress) entry["inProgress"] = true;
  return entry;
}

bool is_backup_id(std::string_view id) {
  return id.starts_with(kBackupPrefix) || id.starts_with(kAddedBackupPrefix);
}

/// The rank n of "added-backup:<n>", written as a count is: digits only, no leading zero.
std::optional<std::size_t> added_rank(std::string_view id) {
  const std::string_view digits = id.substr(kAddedBackupPrefix.size());
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::size_t rank = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), rank);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return rank;
}

/// backups_folder() as the system names it once every link is followed; empty when it is not.
fs::path discovered_backups_folder() {
  std::error_code error;
  fs::path folder = fs::canonical(backup::backups_folder(), error);
  return error ? fs::path() : folder;
}

/// Overwrites the text in place, so that the arguments of the call, which the dispatcher frees
/// later, no longer hold the password. Written through a volatile pointer: stores to memory
/// about to be freed could otherwise be dropped.
void wipe_in_place(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t at = 0; at < text.size(); ++at) bytes[at] = '\0';
}

}  // namespace

struct MessageSources::Unlocked {
  std::shared_ptr<const backup::ClassKeys> keys;
};

struct MessageSources::Attempt {
  using Outcome = std::expected<std::shared_ptr<const backup::ClassKeys>, backup::UnlockError>;
  std::mutex mutex;
  std::condition_variable settled;
  bool cancelled = false;
  std::optional<Outcome> outcome;
};

MessageSources::MessageSources(EventSink events, Unlocker unlocker)
    : events_(std::move(events)), unlocker_(std::move(unlocker)) {}

// The keys go with the last reference to them: an export still running keeps its own.
MessageSources::~MessageSources() = default;

std::vector<fs::path>& MessageSources::added_folders() const {
  if (!added_) added_ = backup::remembered_backup_folders();
  return *added_;
}

Json MessageSources::list() const {
  Json sources = Json::array();
  sources.push_back({{"id", kMacSourceId}, {"name", "Messages sur ce Mac"}});
  const auto unlocked = [this](const std::string& id) {
    const std::lock_guard lock(mutex_);
    return unlocked_.contains(id);
  };
  for (const auto& found : backup::list_backups()) {
    std::string id = std::string(kBackupPrefix) + found.folder_name;
    const bool open = unlocked(id);
    sources.push_back(source_entry(std::move(id), found, open));
  }
  std::vector<fs::path> added;
  {
    const std::lock_guard lock(mutex_);
    added = added_folders();
  }
  const fs::path discovered = discovered_backups_folder();
  for (std::size_t rank = 1; rank <= added.size(); ++rank) {
    const fs::path& folder = added[rank - 1];
    // Listed above already, by its folder's name.
    if (!discovered.empty() && folder.parent_path() == discovered) continue;
    // A folder gone (a disk not plugged in) stays remembered, and is shown again once back.
    const auto found = backup::read_backup_info(folder);
    if (!found) continue;
    std::string id = std::string(kAddedBackupPrefix) + std::to_string(rank);
    const bool open = unlocked(id);
    sources.push_back(source_entry(std::move(id), *found, open));
  }
  return sources;
}

CommandOutcome MessageSources::add(const Json& args) {
  const auto chosen = string_argument(args, "add_source", "folder");
  if (!chosen) return std::unexpected(chosen.error());
  const Json not_a_backup = "Ce dossier n’est pas une sauvegarde d’iPhone lisible.";
  if (!fs::path(*chosen).is_absolute()) return std::unexpected(not_a_backup);
  // Remembered as the system names it, so that one folder reached two ways is listed once.
  std::error_code error;
  const fs::path folder = fs::canonical(*chosen, error);
  if (error || !fs::is_directory(folder, error)) return std::unexpected(not_a_backup);
  const auto found = backup::read_backup_info(folder);
  if (!found) return std::unexpected(not_a_backup);
  if (const fs::path discovered = discovered_backups_folder();
      !discovered.empty() && folder.parent_path() == discovered) {
    std::string id = std::string(kBackupPrefix) + found->folder_name;
    const std::lock_guard lock(mutex_);
    const bool open = unlocked_.contains(id);
    return source_entry(std::move(id), *found, open);
  }
  const std::lock_guard lock(mutex_);
  auto& added = added_folders();
  // Another window or a harness may have added folders since the list was read.
  for (auto& remembered : backup::remembered_backup_folders()) {
    if (std::ranges::find(added, remembered) == added.end()) added.push_back(std::move(remembered));
  }
  auto place = std::ranges::find(added, folder);
  if (place == added.end()) {
    added.push_back(folder);
    place = std::prev(added.end());
    // The backup is added for this launch whether or not the list could be saved: it is then
    // only forgotten at the next one.
    (void)backup::remember_backup_folders(added);
  }
  std::string id =
      std::string(kAddedBackupPrefix) + std::to_string(std::distance(added.begin(), place) + 1);
  const bool open = unlocked_.contains(id);
  return source_entry(std::move(id), *found, open);
}

std::expected<fs::path, Json> MessageSources::backup_folder(std::string_view id) const {
  if (id.starts_with(kBackupPrefix)) {
    auto folder = backup::named_backup_folder(id.substr(kBackupPrefix.size()));
    if (!folder) return std::unexpected(Json(kNotFound));
    return std::move(*folder);
  }
  if (id.starts_with(kAddedBackupPrefix)) {
    const auto rank = added_rank(id);
    const std::lock_guard lock(mutex_);
    const auto& added = added_folders();
    if (!rank || *rank > added.size()) return std::unexpected(Json(kNotFound));
    // Listed by its folder's name instead, as list() shows.
    const fs::path& folder = added[*rank - 1];
    if (folder.parent_path() == discovered_backups_folder()) {
      return std::unexpected(Json(kNotFound));
    }
    return folder;
  }
  return std::unexpected(Json(kNotFound));
}

std::expected<std::shared_ptr<const exports::MessagesSource>, Json> MessageSources::resolve(
    const Json& args, std::string_view command) const {
  if (!args.contains("sourceId")) return nullptr;
  auto id = string_argument(args, command, "sourceId");
  if (!id) return std::unexpected(id.error());
  if (*id == kMacSourceId) return nullptr;
  const auto folder = backup_folder(*id);
  if (!folder) return std::unexpected(folder.error());
  std::shared_ptr<const backup::ClassKeys> keys;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = unlocked_.find(*id); found != unlocked_.end()) {
      keys = found->second->keys;
    }
  }
  auto opened = backup::open_backup_at(*folder, std::move(keys));
  if (!opened) return std::unexpected(backup_error_sentence(opened.error()));
  return std::move(*opened);
}

CommandOutcome MessageSources::unlock(const Json& args) {
  constexpr std::string_view command = "unlock_source";
  // Copied out of the arguments and wiped there first, whatever the call then answers. The
  // arguments are this call's own, moved in by the dispatcher and read by nothing after it.
  std::shared_ptr<const backup::SecretBytes> password;
  const auto argument = args.find("password");
  if (argument != args.end() && argument->is_string()) {
    auto& given = const_cast<std::string&>(argument->get_ref<const std::string&>());
    password = std::make_shared<const backup::SecretBytes>(std::string_view(given));
    wipe_in_place(given);
  }
  auto id = string_argument(args, command, "sourceId");
  if (!id) return std::unexpected(id.error());
  const auto folder = backup_folder(*id);
  if (!folder) return std::unexpected(folder.error());
  // Said without its value, which may be the password itself.
  if (argument == args.end()) {
    return std::unexpected(Json("Argument manquant pour la commande unlock_source : password"));
  }
  if (!password) {
    return std::unexpected(
        Json("Argument invalide pour la commande unlock_source : password "
             "doit être une chaîne"));
  }

  auto attempt = std::make_shared<Attempt>();
  {
    const std::lock_guard lock(mutex_);
    // A second unlocking of the same backup takes the place of the first, which answers
    // cancelled.
    if (const auto earlier = unlocking_.find(*id); earlier != unlocking_.end()) {
      const std::lock_guard attempt_lock(earlier->second->mutex);
      earlier->second->cancelled = true;
      earlier->second->settled.notify_all();
    }
    unlocking_.insert_or_assign(*id, attempt);
  }
  // Ten million iterations of PBKDF2, which cannot be stopped once started: the call waits for
  // them on a thread of its own only until it is cancelled. The password and the keys of a
  // derivation given up are wiped as it ends.
  const auto derive = std::make_shared<std::function<void()>>(
      [attempt, password = std::move(password), folder = *folder, source_id = *id, events = events_,
       unlocker = unlocker_]() mutable {
        {
          const std::lock_guard lock(attempt->mutex);
          if (attempt->cancelled) return;
        }
        if (events) {
          Json payload = Json::object();
          payload["sourceId"] = source_id;
          payload["phase"] = "deriving";
          events(kUnlockProgressEvent, payload);
        }
        auto outcome = unlocker(folder, password->view());
        password.reset();
        const std::lock_guard lock(attempt->mutex);
        if (!attempt->cancelled) attempt->outcome = std::move(outcome);
        attempt->settled.notify_all();
      });
  try {
    std::thread([derive] { (*derive)(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to give it, the derivation runs here: late to cancel, but it answers.
    (*derive)();
  }

  Attempt::Outcome outcome = std::unexpected(backup::UnlockError::unreadable);
  bool cancelled = false;
  {
    std::unique_lock lock(attempt->mutex);
    attempt->settled.wait(lock, [&attempt] { return attempt->cancelled || attempt->outcome; });
    cancelled = attempt->cancelled;
    if (!cancelled) outcome = std::move(*attempt->outcome);
    attempt->outcome.reset();
  }
  const std::lock_guard lock(mutex_);
  if (const auto found = unlocking_.find(*id);
      found != unlocking_.end() && found->second == attempt) {
    unlocking_.erase(found);
  }
  if (cancelled) return std::unexpected(Json("Déverrouillage annulé."));
  if (!outcome) {
    // Nothing to unlock: the backup is read as it is.
    if (outcome.error() == backup::UnlockError::not_encrypted) return Json(nullptr);
    return std::unexpected(unlock_error_sentence(outcome.error()));
  }
  auto unlocked = std::make_shared<Unlocked>();
  unlocked->keys = std::move(*outcome);
  unlocked_.insert_or_assign(std::move(*id), std::move(unlocked));
  return Json(nullptr);
}

CommandOutcome MessageSources::cancel_unlock(const Json& args) {
  const auto id = string_argument(args, "cancel_unlock", "sourceId");
  if (!id) return std::unexpected(id.error());
  const std::lock_guard lock(mutex_);
  if (const auto found = unlocking_.find(*id); found != unlocking_.end()) {
    const std::lock_guard attempt_lock(found->second->mutex);
    found->second->cancelled = true;
    found->second->settled.notify_all();
  }
  return Json(nullptr);
}

CommandOutcome MessageSources::lock(const Json& args) {
  const auto id = string_argument(args, "lock_source", "sourceId");
  if (!id) return std::unexpected(id.error());
  if (!is_backup_id(*id)) return std::unexpected(Json(kNotFound));
  const std::lock_guard lock(mutex_);
  unlocked_.erase(*id);
  return Json(nullptr);
}

}  // namespace parlivo::commands
