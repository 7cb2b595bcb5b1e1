/*
 * Keeps the list of added backup folders in one small JSON file, an object holding a format
 * version and an array of path strings. Reading checks everything again and answers with an empty
 * list when the file as a whole doesn't fit, so a caller can't tell that case from an empty list.
 * Saving replaces the whole file without filtering, so a caller adding one folder must pass the
 * former ones too.
 */
#include "core/backup/added_backups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/common/data_file.hpp"
#include "core/common/data_folder.hpp"

namespace parlivo::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "added-backups.json";
constexpr int kFormatVersion = 1;
/// Far more than any list a person makes (a path is a few hundred bytes); a larger file is not
/// ours.
constexpr std::uintmax_t kSizeLimit = 1u << 20;

}  // namespace

fs::path added_backups_path() {
  return sys::application_data_folder() / kFileName;
}

std::vector<fs::path> remembered_backup_folders() {
  const fs::path path = added_backups_path();
  struct stat status{};
  // The type is checked before opening, since opening a FIFO for reading could block.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uintmax_t>(status.st_size) > kSizeLimit) {
    return {};
  }
  std::ifstream file(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Without exceptions, malformed text gives a discarded value, which is not an object, so the
  // next check covers it too.
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return {};
  const auto version = document.find("version");
  if (version == document.end() || *version != kFormatVersion) return {};
  const auto listed = document.find("folders");
  if (listed == document.end() || !listed->is_array()) return {};
  std::vector<fs::path> folders;
  for (const auto& entry : *listed) {
    if (!entry.is_string()) continue;
    fs::path folder(entry.get<std::string>());
    // Paths compare component by component: "/a//b" repeats "/a/b" and is dropped, while "/a/b/"
    // counts as another folder.
    if (!folder.is_absolute() || std::ranges::find(folders, folder) != folders.end()) continue;
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::error_code remember_backup_folders(std::span<const fs::path> folders) {
  nlohmann::json document = {{"version", kFormatVersion}, {"folders", nlohmann::json::array()}};
  for (const auto& folder : folders) document["folders"].push_back(folder.string());
  // By default dump throws on a string that is not valid UTF-8; with replace it writes U+FFFD for
  // the bad bytes.
  const std::string text =
      document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const auto written = replace_whole_file(added_backups_path(), text);
  if (!written) return written.error();
  return {};
}

}  // namespace parlivo::backup
