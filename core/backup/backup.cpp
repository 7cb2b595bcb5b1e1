#include "core/backup/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "core/backup/decrypting_vfs.hpp"
#include "core/backup/keybag.hpp"
#include "core/backup/property_list.hpp"
#include "core/common/file_descriptor.hpp"
#include "core/common/file_io.hpp"

namespace parlivo::backup {

namespace fs = std::filesystem;

namespace {

/// Larger than any Info.plist, Status.plist or Manifest.plist a phone writes (Info.plist holds
/// the icons of the phone's applications), small enough to read whole.
constexpr std::size_t kPropertyListLimit = 64u << 20;
constexpr int kBusyTimeoutMilliseconds = 5000;
constexpr std::string_view kMessagesDatabase = "Library/SMS/sms.db";
constexpr std::string_view kAddressBook = "Library/AddressBook/AddressBook.sqlitedb";

/// The whole of a small regular file, opened without following a link; nothing when it is
/// absent, not a regular file or larger than `limit`.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  FileDescriptor fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!fd) return std::nullopt;
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(status.st_size) > limit) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  if (read_exactly(fd.get(), bytes.data(), bytes.size(), 0)) return std::nullopt;
  return bytes;
}

std::optional<PropertyList> read_property_list(const fs::path& path) {
  const auto bytes = read_small_file(path, kPropertyListLimit);
  if (!bytes) return std::nullopt;
  return parse_property_list(*bytes);
}

bool is_plain_file(const fs::path& path) {
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

/// A file name as a SQLite URI path: the characters a URI gives a meaning to are escaped.
std::string sqlite_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : path.string()) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    } else {
      uri += static_cast<char>(c);
    }
  }
  // Immutable: no lock, no journal looked for and nothing created beside the file, which
  // belongs to the backup and is never changed by Parlivo.
  return uri + "?mode=ro&immutable=1";
}

std::expected<store::Database, store::StoreError> open_read_only(const fs::path& path,
                                                                 int threading) {
  if (!is_plain_file(path)) return std::unexpected(store::StoreError::database_missing);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(sqlite_uri(path).c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | threading, nullptr);
  store::Database db(raw);
  if (rc != SQLITE_OK || !db) return std::unexpected(store::StoreError::open_failed);
  sqlite3_extended_result_codes(db.get(), 1);
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMilliseconds) != SQLITE_OK) {
    return std::unexpected(store::StoreError::busy_timeout_failed);
  }
  return db;
}

/// A fileID as the manifest stores it: forty lowercase hexadecimal digits (a SHA-1). Anything
/// else is never made into a path.
bool is_file_id(std::string_view id) {
  return id.size() == 40 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

/// One file of the manifest: where it is stored in the backup folder, and what its archived
/// record (MBFile) says of it.
struct ManifestFile {
  fs::path stored{};
  std::optional<std::uint64_t> size{};
  std::optional<std::uint64_t> protection_class{};
  std::optional<std::string> encryption_key{};
};

void read_record(std::string_view bytes, ManifestFile& file) {
  auto record = read_file_record(bytes);
  if (!record) return;
  file.size = record->size;
  file.protection_class = record->protection_class;
  file.encryption_key = std::move(record->encryption_key);
}

/// The backup's Manifest.db, looked up from any thread.
class Manifest {
 public:
  explicit Manifest(store::Database db) : db_(std::move(db)) {}

  /// The regular file the manifest lists at `domain`/`relative_path`.
  std::expected<ManifestFile, exports::SourceProblem> find(std::string_view domain,
                                                           std::string_view relative_path) const {
    const std::lock_guard lock(mutex_);
    // The manifest indexes domain, relativePath and flags apart, and nearly every row has flags
    // 1 (a file): left to choose, SQLite seeks by flags and steps through the whole backup's
    // files for each attachment. The unary "+" leaves it only the index on relativePath.
    auto statement = store::prepare(
        db_,
        "SELECT fileID, file FROM Files WHERE +domain = ?1 AND relativePath = ?2 AND +flags = 1");
    if (!statement) return std::unexpected(exports::SourceProblem::unreadable);
    sqlite3_stmt* raw = statement->get();
    sqlite3_bind_text(raw, 1, domain.data(), static_cast<int>(domain.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, relative_path.data(), static_cast<int>(relative_path.size()),
                      SQLITE_TRANSIENT);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return std::unexpected(exports::SourceProblem::missing);
    if (rc != SQLITE_ROW || sqlite3_column_type(raw, 0) != SQLITE_TEXT) {
      return std::unexpected(exports::SourceProblem::unreadable);
    }
    const std::string id(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
    if (!is_file_id(id)) return std::unexpected(exports::SourceProblem::unreadable);
    ManifestFile file{.stored = fs::path(id.substr(0, 2)) / id};
    if (sqlite3_column_type(raw, 1) == SQLITE_BLOB) {
      read_record(std::string_view(static_cast<const char*>(sqlite3_column_blob(raw, 1)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(raw, 1))),
                  file);
    }
    return file;
  }

 private:
  mutable std::mutex mutex_;
  store::Database db_;
};

/// Where the phone keeps an attachment of `stored_path` in the backup's MediaDomain: the path
/// under its home, "~/Library/SMS/Attachments/…" or "/var/mobile/Library/SMS/Attachments/…".
/// Nothing for any other path, or one with a "." or ".." component.
std::optional<std::string> attachment_relative_path(std::string_view stored_path) {
  static constexpr std::string_view kPrefixes[] = {"~/", "/var/mobile/"};
  static constexpr std::string_view kAttachments = "Library/SMS/Attachments/";
  for (const auto prefix : kPrefixes) {
    if (!stored_path.starts_with(prefix)) continue;
    const std::string_view relative = stored_path.substr(prefix.size());
    if (!relative.starts_with(kAttachments)) return std::nullopt;
    for (const auto& component : fs::path(relative)) {
      if (component == "." || component == "..") return std::nullopt;
    }
    return std::string(relative);
  }
  return std::nullopt;
}

/// What the stored file `stored` ("ab/ab…") of the backup `folder` is, its folder being a folder
/// of the backup itself: a link there could lead out of the backup.
std::expected<struct stat, exports::SourceProblem> stored_file_status(const fs::path& folder,
                                                                      const fs::path& stored) {
  struct stat status{};
  if (::lstat((folder / stored.parent_path()).c_str(), &status) != 0) {
    return std::unexpected(exports::SourceProblem::missing);
  }
  if (!S_ISDIR(status.st_mode)) return std::unexpected(exports::SourceProblem::unreadable);
  if (::lstat((folder / stored).c_str(), &status) != 0) {
    return std::unexpected(exports::SourceProblem::missing);
  }
  if (!S_ISREG(status.st_mode)) return std::unexpected(exports::SourceProblem::unreadable);
  return status;
}

/// A file the manifest lists, when it is whole in the backup folder.
std::expected<fs::path, exports::SourceProblem> whole_file(const fs::path& folder,
                                                           const ManifestFile& file) {
  const auto found = stored_file_status(folder, file.stored);
  if (!found) return std::unexpected(found.error());
  const struct stat& status = *found;
  // Cut short by a backup that was interrupted or a disk that filled.
  if (file.size && static_cast<std::uint64_t>(status.st_size) < *file.size) {
    return std::unexpected(exports::SourceProblem::unreadable);
  }
  return file.stored;
}

/// The key of a file of an encrypted backup: its record's EncryptionKey (the protection class in
/// four bytes, then the wrapped key), unwrapped with the key of its record's ProtectionClass.
std::optional<SecretBytes> file_key(const ClassKeys& keys, const ManifestFile& file) {
  if (!file.encryption_key || !file.protection_class || file.encryption_key->size() < 4) {
    return std::nullopt;
  }
  const auto class_key = keys.find(static_cast<std::uint32_t>(*file.protection_class));
  if (class_key == keys.end()) return std::nullopt;
  return unwrap_key(class_key->second.view(), std::string_view(*file.encryption_key).substr(4));
}

/// The stored file of an encrypted record, when it holds the whole of its plaintext (PKCS#7
/// padding always adds at least one byte, up to a whole block).
std::expected<std::shared_ptr<const StoredFile>, exports::SourceProblem> encrypted_file(
    const fs::path& folder, const ManifestFile& file, const ClassKeys& keys) {
  const auto found = stored_file_status(folder, file.stored);
  if (!found) return std::unexpected(found.error());
  const struct stat& status = *found;
  if (!file.size) return std::unexpected(exports::SourceProblem::unreadable);
  const std::uint64_t padded = (*file.size / 16 + 1) * 16;
  if (static_cast<std::uint64_t>(status.st_size) < padded) {
    return std::unexpected(exports::SourceProblem::unreadable);
  }
  auto key = file_key(keys, file);
  if (!key) return std::unexpected(exports::SourceProblem::unreadable);
  auto encrypted = std::make_shared<StoredFile>();
  encrypted->path = folder / file.stored;
  encrypted->key = std::move(*key);
  encrypted->plain_size = *file.size;
  return encrypted;
}

/// A file the manifest lists as the backup VFS reads it: decrypted with `keys` when given.
std::expected<std::shared_ptr<const StoredFile>, exports::SourceProblem> stored_file(
    const fs::path& folder, const ManifestFile& file, const ClassKeys* keys) {
  if (keys != nullptr) return encrypted_file(folder, file, *keys);
  const auto found = stored_file_status(folder, file.stored);
  if (!found) return std::unexpected(found.error());
  const auto size = static_cast<std::uint64_t>(found->st_size);
  if (file.size && size < *file.size) return std::unexpected(exports::SourceProblem::unreadable);
  auto stored = std::make_shared<StoredFile>();
  stored->path = folder / file.stored;
  stored->plain_size = size;
  return stored;
}

/// The database the manifest lists at HomeDomain/`relative_path`, with the write-ahead log
/// beside it when the phone had not merged it: a log listed but not whole in the backup makes
/// the database unreadable, since the transactions it holds would be left out without a word.
std::expected<StoredDatabase, exports::SourceProblem> home_database(const fs::path& folder,
                                                                    const Manifest& manifest,
                                                                    std::string_view relative_path,
                                                                    const ClassKeys* keys) {
  const auto listed = manifest.find("HomeDomain", relative_path);
  if (!listed) return std::unexpected(listed.error());
  auto file = stored_file(folder, *listed, keys);
  if (!file) return std::unexpected(file.error());
  StoredDatabase database{.file = std::move(*file)};
  const auto journal = manifest.find("HomeDomain", std::string(relative_path) + "-wal");
  if (!journal) {
    if (journal.error() == exports::SourceProblem::missing) return database;
    return std::unexpected(exports::SourceProblem::unreadable);
  }
  if (journal->size == std::optional<std::uint64_t>(0)) return database;
  auto journal_file = stored_file(folder, *journal, keys);
  if (!journal_file) return std::unexpected(exports::SourceProblem::unreadable);
  if ((*journal_file)->plain_size > 0) database.journal = std::move(*journal_file);
  return database;
}

/// A database of the backup, read-only: a plain file without a journal is read as SQLite reads
/// any file, anything else through the backup VFS.
std::expected<store::Database, store::StoreError> open_stored_database(
    const StoredDatabase& database, int threading) {
  if (!database.journal && !database.file->encrypted()) {
    return open_read_only(database.file->path, threading);
  }
  return open_backup_database(database, threading);
}

/// How the phone's address book is opened, as its messages are; nothing when the backup holds
/// none that can be read (its names are then not used, the messages are read all the same).
store::DatabaseOpener address_book_opener(const fs::path& folder, const Manifest& manifest,
                                          const ClassKeys* keys) {
  auto book = home_database(folder, manifest, kAddressBook, keys);
  if (!book) return {};
  return [book = std::move(*book)] { return open_stored_database(book, SQLITE_OPEN_NOMUTEX); };
}

/// An attachment of an encrypted backup, decrypted as the archive reads it.
class AttachmentDecryption final : public exports::SourceDecryption {
 public:
  explicit AttachmentDecryption(std::shared_ptr<const StoredFile> file) : file_(std::move(file)) {}

  std::uint64_t plain_size() const override { return file_->plain_size; }

  std::expected<std::size_t, int> read(int fd, std::uint64_t offset, char* into,
                                       std::size_t size) const override {
    if (offset >= file_->plain_size) return 0;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, file_->plain_size - offset));
    // One context and buffers a call: the archive's reads are large, and calls may overlap.
    BlockDecryptor decryptor(file_->key.view());
    std::vector<unsigned char> cipher;
    std::vector<unsigned char> plain;
    if (!read_decrypted(fd, offset, reinterpret_cast<unsigned char*>(into), wanted, decryptor,
                        cipher, plain)) {
      return std::unexpected(EIO);
    }
    return wanted;
  }

 private:
  std::shared_ptr<const StoredFile> file_;
};

/// The attachments of an encrypted backup found so far, by their stored path: what the lookup
/// found, the decryption of the file then opened.
class FoundAttachments {
 public:
  void add(const fs::path& stored, std::shared_ptr<const StoredFile> file) {
    const std::lock_guard lock(mutex_);
    files_.insert_or_assign(stored, std::make_shared<const AttachmentDecryption>(std::move(file)));
  }
  std::shared_ptr<const exports::SourceDecryption> find(const fs::path& stored) const {
    const std::lock_guard lock(mutex_);
    const auto found = files_.find(stored);
    return found == files_.end() ? nullptr : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<fs::path, std::shared_ptr<const exports::SourceDecryption>> files_;
};

/// Manifest.db of an encrypted backup, read through the decrypting VFS with ManifestKey.
std::expected<store::Database, BackupError> open_encrypted_manifest(const fs::path& folder,
                                                                    const ClassKeys& keys) {
  const auto manifest_plist = read_property_list(folder / "Manifest.plist");
  if (!manifest_plist) return std::unexpected(BackupError::unreadable);
  const auto stored_key = data_member(manifest_plist->get(), "ManifestKey");
  if (!stored_key) return std::unexpected(BackupError::unreadable);
  auto key = unwrap_stored_key(keys, *stored_key);
  if (!key) return std::unexpected(BackupError::unreadable);
  const auto size = padded_plain_size(folder / "Manifest.db", key->view());
  if (!size) return std::unexpected(BackupError::unreadable);
  auto file = std::make_shared<StoredFile>();
  file->path = folder / "Manifest.db";
  file->key = std::move(*key);
  file->plain_size = *size;
  auto db = open_backup_database({.file = std::move(file)}, SQLITE_OPEN_FULLMUTEX);
  if (!db) return std::unexpected(BackupError::unreadable);
  return std::move(*db);
}

}  // namespace

fs::path backups_folder() {
  const char* home = std::getenv("HOME");
  const fs::path base = home != nullptr && *home != '\0' ? fs::path(home) : fs::path();
  return base / "Library/Application Support/MobileSync/Backup";
}

std::optional<fs::path> named_backup_folder(std::string_view folder_name) {
  // One folder's own name, never a path.
  if (folder_name.empty() || folder_name == "." || folder_name == ".." ||
      folder_name.find('/') != std::string_view::npos ||
      folder_name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path folder = backups_folder() / std::string(folder_name);
  struct stat status{};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return folder;
}

std::optional<BackupInfo> read_backup_info(const fs::path& folder) {
  if (!is_plain_file(folder / "Manifest.db") && !is_plain_file(folder / "Manifest.plist")) {
    return std::nullopt;
  }
  const auto info = read_property_list(folder / "Info.plist");
  if (!info) return std::nullopt;
  BackupInfo backup;
  backup.folder_name = folder.filename().string();
  auto name = string_member(info->get(), "Device Name");
  if (!name) name = string_member(info->get(), "Display Name");
  backup.device_name = name.value_or("iPhone");
  backup.last_backup = date_member(info->get(), "Last Backup Date");
  backup.system_version = string_member(info->get(), "Product Version").value_or("");
  if (const auto manifest = read_property_list(folder / "Manifest.plist")) {
    backup.encrypted = bool_member(manifest->get(), "IsEncrypted").value_or(false);
  }
  const auto status = read_property_list(folder / "Status.plist");
  backup.in_progress = !status || string_member(status->get(), "SnapshotState") !=
                                      std::optional<std::string>("finished");
  return backup;
}

std::vector<BackupInfo> list_backups() {
  std::vector<BackupInfo> backups;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(backups_folder(), error)) {
    std::error_code type_error;
    if (!entry.is_directory(type_error) || entry.is_symlink(type_error)) continue;
    if (auto info = read_backup_info(entry.path())) backups.push_back(std::move(*info));
  }
  std::ranges::sort(backups, {}, &BackupInfo::folder_name);
  return backups;
}

std::expected<std::shared_ptr<const exports::MessagesSource>, BackupError> open_backup_at(
    const fs::path& folder, std::shared_ptr<const ClassKeys> keys) {
  const auto info = read_backup_info(folder);
  if (!info) return std::unexpected(BackupError::not_found);
  if (info->in_progress) return std::unexpected(BackupError::in_progress);
  if (info->encrypted && !keys) return std::unexpected(BackupError::locked);
  auto source = std::make_shared<exports::MessagesSource>();
  if (info->encrypted) {
    auto manifest_db = open_encrypted_manifest(folder, *keys);
    if (!manifest_db) return std::unexpected(manifest_db.error());
    auto manifest = std::make_shared<const Manifest>(std::move(*manifest_db));
    auto messages = home_database(folder, *manifest, kMessagesDatabase, keys.get());
    if (!messages) return std::unexpected(BackupError::unreadable);
    source->open_database = [messages = std::move(*messages)] {
      return open_stored_database(messages, SQLITE_OPEN_NOMUTEX);
    };
    source->open_address_book = address_book_opener(folder, *manifest, keys.get());
    source->open_folder = [folder, manifest, keys] {
      auto found = std::make_shared<FoundAttachments>();
      return exports::MessagesFolder::open_with_lookup(
          folder,
          [folder, manifest, keys,
           found](std::string_view stored_path) -> std::expected<fs::path, exports::SourceProblem> {
            const auto relative = attachment_relative_path(stored_path);
            if (!relative) return std::unexpected(exports::SourceProblem::missing);
            const auto file = manifest->find("MediaDomain", *relative);
            if (!file) return std::unexpected(file.error());
            auto encrypted = encrypted_file(folder, *file, *keys);
            if (!encrypted) return std::unexpected(encrypted.error());
            found->add(file->stored, std::move(*encrypted));
            return file->stored;
          },
          [found](const fs::path& inside) { return found->find(inside); });
    };
    return source;
  }
  auto manifest_db = open_read_only(folder / "Manifest.db", SQLITE_OPEN_FULLMUTEX);
  if (!manifest_db) return std::unexpected(BackupError::unreadable);
  auto manifest = std::make_shared<const Manifest>(std::move(*manifest_db));
  auto messages = home_database(folder, *manifest, kMessagesDatabase, nullptr);
  if (!messages) return std::unexpected(BackupError::unreadable);
  source->open_database = [messages = std::move(*messages)] {
    return open_stored_database(messages, SQLITE_OPEN_NOMUTEX);
  };
  source->open_address_book = address_book_opener(folder, *manifest, nullptr);
  source->open_folder = [folder, manifest] {
    return exports::MessagesFolder::open_with_lookup(
        folder,
        [folder, manifest](
            std::string_view stored_path) -> std::expected<fs::path, exports::SourceProblem> {
          const auto relative = attachment_relative_path(stored_path);
          if (!relative) return std::unexpected(exports::SourceProblem::missing);
          const auto file = manifest->find("MediaDomain", *relative);
          if (!file) return std::unexpected(file.error());
          return whole_file(folder, *file);
        });
  };
  return source;
}

std::expected<std::shared_ptr<const exports::MessagesSource>, BackupError> open_backup(
    std::string_view folder_name, std::shared_ptr<const ClassKeys> keys) {
  const auto folder = named_backup_folder(folder_name);
  if (!folder) return std::unexpected(BackupError::not_found);
  return open_backup_at(*folder, std::move(keys));
}

std::expected<std::shared_ptr<const ClassKeys>, UnlockError> unlock_backup(
    std::string_view folder_name, std::string_view password) {
  const auto folder = named_backup_folder(folder_name);
  if (!folder) return std::unexpected(UnlockError::not_found);
  return unlock_backup_at(*folder, password);
}

std::expected<std::shared_ptr<const ClassKeys>, UnlockError> unlock_backup_at(
    const fs::path& folder, std::string_view password) {
  const auto info = read_backup_info(folder);
  if (!info) return std::unexpected(UnlockError::not_found);
  if (info->in_progress) return std::unexpected(UnlockError::in_progress);
  if (!info->encrypted) return std::unexpected(UnlockError::not_encrypted);
  const auto manifest_plist = read_property_list(folder / "Manifest.plist");
  if (!manifest_plist) return std::unexpected(UnlockError::unreadable);
  const auto keybag = data_member(manifest_plist->get(), "BackupKeyBag");
  if (!keybag) return std::unexpected(UnlockError::unreadable);
  KeybagError error = KeybagError::malformed;
  auto keys = unlock_keybag(*keybag, password, &error);
  if (!keys) {
    return std::unexpected(error == KeybagError::wrong_password ? UnlockError::wrong_password
                                                                : UnlockError::unreadable);
  }
  // The manifest must open with these keys, or the backup cannot be read at all.
  if (!open_encrypted_manifest(folder, *keys)) return std::unexpected(UnlockError::unreadable);
  return std::make_shared<const ClassKeys>(std::move(*keys));
}

}  // namespace parlivo::backup
