#pragma once

// Helpers shared by the store tests: throw-away folders, environment overrides and raw SQLite
// access for databases that the fixture builder does not make.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/fixtures/scratch_folder.hpp"

namespace parlivo::testing {

/// Sets (or, with nullopt, unsets) one environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(saved_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

/// Runs `sql` on the database at `path`, creating it when missing.
inline void run_sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "no connection";
    sqlite3_close(db);
    throw std::runtime_error("run_sql: " + message);
  }
  sqlite3_close(db);
}

/// How many descriptors of this process are open on `file` (a connection left open holds one).
inline int descriptors_open_on(const std::filesystem::path& file) {
  int count = 0;
  const auto target = std::filesystem::weakly_canonical(file);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto link = std::filesystem::read_symlink(entry.path(), error);
    if (!error && link == target) ++count;
  }
  return count;
}

}  // namespace parlivo::testing
