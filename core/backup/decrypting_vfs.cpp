#include "core/backup/decrypting_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/file_io.hpp"

namespace parlivo::backup {

namespace {

constexpr const char* kVfsName = "parlivo-decrypting";
constexpr std::uint64_t kBlock = 16;

constexpr std::string_view kJournalSuffix = "-wal";

/// Databases handed to SQLite by a name only this process knows, from their opening until
/// their main file is closed: the journal is opened by its name only at the first read.
class PendingDatabases {
 public:
  std::string add(StoredDatabase database) {
    const std::lock_guard lock(mutex_);
    std::string name = "/parlivo-backup-" + std::to_string(++counter_);
    databases_[name] = std::make_shared<const StoredDatabase>(std::move(database));
    return name;
  }
  std::shared_ptr<const StoredDatabase> find(std::string_view name) {
    const std::lock_guard lock(mutex_);
    const auto found = databases_.find(name);
    return found == databases_.end() ? nullptr : found->second;
  }
  void remove(std::string_view name) {
    const std::lock_guard lock(mutex_);
    if (const auto found = databases_.find(name); found != databases_.end()) {
      databases_.erase(found);
    }
  }

 private:
  std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::map<std::string, std::shared_ptr<const StoredDatabase>, std::less<>> databases_;
};

PendingDatabases& pending_databases() {
  static PendingDatabases databases;
  return databases;
}

/// The database whose journal `name` is, when it is one.
std::shared_ptr<const StoredDatabase> database_of_journal(std::string_view name) {
  if (!name.ends_with(kJournalSuffix)) return nullptr;
  auto database = pending_databases().find(name.substr(0, name.size() - kJournalSuffix.size()));
  return database && database->journal ? database : nullptr;
}

struct DecryptingFile {
  sqlite3_file base;  // first, as SQLite sees it
  std::shared_ptr<const StoredFile> file;
  std::string main_name;  ///< the database's name, for its main file only
  bool immutable = false;
  int fd = -1;
  BlockDecryptor* decryptor = nullptr;  ///< for an encrypted file only
  std::vector<unsigned char> cipher;
  std::vector<unsigned char> plain;
};

DecryptingFile* as_file(sqlite3_file* file) {
  return reinterpret_cast<DecryptingFile*>(file);
}

int close_file(sqlite3_file* base) {
  DecryptingFile* file = as_file(base);
  if (file->fd >= 0) ::close(file->fd);
  delete file->decryptor;
  if (!file->main_name.empty()) pending_databases().remove(file->main_name);
  file->~DecryptingFile();
  return SQLITE_OK;
}

int read_file(sqlite3_file* base, void* buffer, int amount, sqlite3_int64 offset) {
  DecryptingFile* file = as_file(base);
  auto* out = static_cast<unsigned char*>(buffer);
  const auto wanted = static_cast<std::uint64_t>(amount);
  const auto start = static_cast<std::uint64_t>(offset);
  const std::uint64_t size = file->file->plain_size;
  const std::uint64_t available = start >= size ? 0 : std::min(wanted, size - start);
  if (available > 0) {
    try {
      const bool read =
          file->decryptor != nullptr
              ? read_decrypted(file->fd, start, out, static_cast<std::size_t>(available),
                               *file->decryptor, file->cipher, file->plain)
              : !read_exactly(file->fd, out, static_cast<std::size_t>(available), start);
      if (!read) return SQLITE_IOERR_READ;
    } catch (const std::bad_alloc&) {
      return SQLITE_IOERR_NOMEM;
    }
  }
  if (available < wanted) {
    std::memset(out + available, 0, static_cast<std::size_t>(wanted - available));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int refuse_write(sqlite3_file*, const void*, int, sqlite3_int64) {
  return SQLITE_READONLY;
}
int refuse_truncate(sqlite3_file*, sqlite3_int64) {
  return SQLITE_READONLY;
}
int sync_nothing(sqlite3_file*, int) {
  return SQLITE_OK;
}
int file_size(sqlite3_file* base, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(as_file(base)->file->plain_size);
  return SQLITE_OK;
}
int lock_nothing(sqlite3_file*, int) {
  return SQLITE_OK;
}
int never_reserved(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
int no_file_control(sqlite3_file*, int, void*) {
  return SQLITE_NOTFOUND;
}
int sector_size(sqlite3_file*) {
  return 4096;
}
/// A database without a journal never changes; one with a journal is not said to be immutable,
/// or SQLite would read the database alone and leave the journal's transactions out.
int device_characteristics(sqlite3_file* base) {
  return as_file(base)->immutable ? SQLITE_IOCAP_IMMUTABLE : 0;
}

const sqlite3_io_methods kFileMethods = [] {
  sqlite3_io_methods methods{};
  methods.iVersion = 1;
  methods.xClose = close_file;
  methods.xRead = read_file;
  methods.xWrite = refuse_write;
  methods.xTruncate = refuse_truncate;
  methods.xSync = sync_nothing;
  methods.xFileSize = file_size;
  methods.xLock = lock_nothing;
  methods.xUnlock = lock_nothing;
  methods.xCheckReservedLock = never_reserved;
  methods.xFileControl = no_file_control;
  methods.xSectorSize = sector_size;
  methods.xDeviceCharacteristics = device_characteristics;
  return methods;
}();

/// Opens the main file of a pending database, or the journal of one. SQLite opens a journal
/// for writing; it is given read-only, which keeps SQLite from ever checkpointing it.
int open_file(sqlite3_vfs*, const char* name, sqlite3_file* base, int flags, int* out_flags) {
  base->pMethods = nullptr;
  if (name == nullptr) return SQLITE_CANTOPEN;
  std::shared_ptr<const StoredDatabase> database;
  std::shared_ptr<const StoredFile> stored;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && (flags & SQLITE_OPEN_READWRITE) == 0) {
    database = pending_databases().find(name);
    if (database) stored = database->file;
  } else if ((flags & SQLITE_OPEN_WAL) != 0) {
    if (const auto owner = database_of_journal(name)) stored = owner->journal;
  }
  if (!stored) return SQLITE_CANTOPEN;
  const int fd = ::open(stored->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SQLITE_CANTOPEN;
  struct stat status{};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return SQLITE_CANTOPEN;
  }
  auto* file = new (base) DecryptingFile{};
  file->file = std::move(stored);
  file->fd = fd;
  base->pMethods = &kFileMethods;
  if (database) {
    file->main_name = name;
    file->immutable = !database->journal;
  }
  if (file->file->encrypted()) {
    file->decryptor = new (std::nothrow) BlockDecryptor(file->file->key.view());
    if (file->decryptor == nullptr) {
      close_file(base);
      base->pMethods = nullptr;
      return SQLITE_NOMEM;
    }
  }
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int refuse_delete(sqlite3_vfs*, const char*, int) {
  return SQLITE_IOERR_DELETE;
}

/// Only a database and the write-ahead log the manifest lists beside it exist: no rollback
/// journal, no "-shm".
int exists_as_journal(sqlite3_vfs*, const char* name, int, int* exists) {
  *exists = name != nullptr && database_of_journal(name) ? 1 : 0;
  return SQLITE_OK;
}

int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (static_cast<int>(std::strlen(name)) + 1 > size) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

sqlite3_vfs* system_vfs() {
  return sqlite3_vfs_find(nullptr);
}
int randomness(sqlite3_vfs*, int size, char* out) {
  return system_vfs()->xRandomness(system_vfs(), size, out);
}
int sleep_for(sqlite3_vfs*, int microseconds) {
  return system_vfs()->xSleep(system_vfs(), microseconds);
}
int current_time(sqlite3_vfs*, double* now) {
  return system_vfs()->xCurrentTime(system_vfs(), now);
}
int last_error(sqlite3_vfs*, int, char*) {
  return 0;
}

/// Registered once, never as the default.
bool register_vfs() {
  static const bool registered = [] {
    static sqlite3_vfs vfs{};
    vfs.iVersion = 1;
    vfs.szOsFile = static_cast<int>(sizeof(DecryptingFile));
    vfs.mxPathname = 512;
    vfs.zName = kVfsName;
    vfs.xOpen = open_file;
    vfs.xDelete = refuse_delete;
    vfs.xAccess = exists_as_journal;
    vfs.xFullPathname = full_pathname;
    vfs.xRandomness = randomness;
    vfs.xSleep = sleep_for;
    vfs.xCurrentTime = current_time;
    vfs.xGetLastError = last_error;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

}  // namespace

bool read_decrypted(int fd, std::uint64_t offset, unsigned char* out, std::size_t size,
                    BlockDecryptor& decryptor, std::vector<unsigned char>& cipher,
                    std::vector<unsigned char>& plain) {
  if (size == 0) return true;
  const std::uint64_t first = offset / kBlock;
  const std::uint64_t last = (offset + size - 1) / kBlock;
  const std::uint64_t read_from = first > 0 ? (first - 1) * kBlock : 0;
  const std::uint64_t read_to = (last + 1) * kBlock;
  cipher.resize(static_cast<std::size_t>(read_to - read_from));
  plain.resize(static_cast<std::size_t>((last - first + 1) * kBlock));
  if (read_exactly(fd, cipher.data(), cipher.size(), read_from)) return false;
  static const unsigned char zero_iv[kBlock] = {};
  const unsigned char* iv = first > 0 ? cipher.data() : zero_iv;
  const unsigned char* blocks = cipher.data() + (first > 0 ? kBlock : 0);
  if (!decryptor.decrypt(iv, blocks, plain.size(), plain.data())) return false;
  std::memcpy(out, plain.data() + (offset - first * kBlock), size);
  return true;
}

std::optional<std::uint64_t> padded_plain_size(const std::filesystem::path& path,
                                               std::string_view key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status{};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  unsigned char cipher[2 * kBlock] = {};
  bool read = false;
  if (regular && size >= kBlock && size % kBlock == 0) {
    const std::uint64_t from = size >= 2 * kBlock ? size - 2 * kBlock : 0;
    read = !read_exactly(fd, cipher, static_cast<std::size_t>(size - from), from);
  }
  ::close(fd);
  if (!read) return std::nullopt;
  static const unsigned char zero_iv[kBlock] = {};
  const unsigned char* iv = size >= 2 * kBlock ? cipher : zero_iv;
  const unsigned char* last = size >= 2 * kBlock ? cipher + kBlock : cipher;
  unsigned char plain[kBlock];
  BlockDecryptor decryptor(key);
  if (!decryptor.decrypt(iv, last, kBlock, plain)) return std::nullopt;
  const unsigned pad = plain[kBlock - 1];
  if (pad == 0 || pad > kBlock) return std::nullopt;
  for (unsigned i = 0; i < pad; ++i) {
    if (plain[kBlock - 1 - i] != pad) return std::nullopt;
  }
  return size - pad;
}

std::expected<store::Database, store::StoreError> open_backup_database(StoredDatabase database,
                                                                       int threading) {
  if (!register_vfs() || !database.file) return std::unexpected(store::StoreError::open_failed);
  const bool journal = database.journal != nullptr;
  const std::string name = pending_databases().add(std::move(database));
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + name + (journal ? "" : "?immutable=1");
  const int rc = sqlite3_open_v2(uri.c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | threading, kVfsName);
  store::Database db(raw);
  if (rc != SQLITE_OK || !db) {
    pending_databases().remove(name);
    return std::unexpected(store::StoreError::open_failed);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  if (journal) {
    // Before the first read: in exclusive locking mode the journal's index lives in this
    // connection's memory, where no other connection needs it, instead of a "-shm" file.
    if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK ||
        sqlite3_exec(db.get(), "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      return std::unexpected(store::StoreError::open_failed);
    }
  }
  return db;
}

}  // namespace parlivo::backup
