#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/types.hpp"

namespace parlivo {

struct ExportObserver;

/// The name every attachment lives under in the archive, and the reference the transcript
/// prints for it.
inline constexpr std::string_view media_folder_name = "Médias";

/// Longest name an attachment takes in the archive: what every common file system accepts for
/// one name, so that the archive unpacks anywhere.
inline constexpr std::size_t media_name_limit = 255;

/// One safe path component from any text: "/", ":", "\" and control characters become "_",
/// bidirectional controls (U+200E, U+200F, U+202A–U+202E, U+2066–U+2069) are removed,
/// White_Space is trimmed, an empty result becomes "média". Never empty; no length limit.
std::string sanitize_file_name(std::string_view name);

/// The longest start of `name` of at most `max_bytes` bytes that does not split a UTF-8
/// character.
std::string_view cut_file_name(std::string_view name, std::size_t max_bytes);

/// The `n`-th name tried for the already sanitised `name`: the name itself for n = 1, then
/// "stem (n).ext" ("." and ".." have the stem "média"; an extension follows the last dot that is
/// not the first character). Every name is shortened to at most `max_name_bytes` bytes: the stem
/// is cut on a UTF-8 character boundary, the extension and the " (n)" suffix are kept whole.
std::string numbered_file_name(const std::string& sanitized_name, unsigned long n,
                               std::size_t max_name_bytes = std::string::npos);

/// Hands out the names of one folder of the archive: each is the sanitised wished name, or the
/// first of "stem (2).ext", "stem (3).ext", … not handed out before, shortened like
/// numbered_file_name. Names that differ only in ASCII case count as the same name, since the
/// archive is unpacked on case-insensitive volumes. Amortised constant time per name, however
/// many share one wished name: the next number to try is kept per wished name.
class UniqueFileNames {
 public:
  explicit UniqueFileNames(std::size_t max_name_bytes = std::string::npos)
      : max_name_bytes_(max_name_bytes) {}

  std::string claim(std::string_view wished);

 private:
  std::size_t max_name_bytes_;
  std::unordered_set<std::string> taken_;  // case-folded
  std::unordered_map<std::string, unsigned long> next_number_;
};

/// Where an attachment's stored path points on this machine: "~/" is taken from HOME (or
/// dropped when HOME is unset, leaving a path relative to the working directory). Nothing for a
/// path with a ".." component: Messages never stores one, so it is not followed.
std::optional<std::filesystem::path> attachment_source_path(std::string_view stored_path);

/// One attachment file that goes into the archive, as it was found when collected.
struct MediaFile {
  std::string name;  ///< its name in the media folder
  std::filesystem::path source;
  std::uint64_t size = 0;
  mode_t permissions = 0;  ///< mode & 0777
  dev_t device = 0;
  ino_t inode = 0;
};

/// What media collection found.
struct MediaSummary {
  /// The files to archive, sorted by name (the order of the archive's media entries).
  std::vector<MediaFile> files;
  /// Attachments with a stored path but no regular file there on this machine.
  std::size_t missing = 0;
};

/// Finds every attachment of `messages` (read order, then list order) on this machine, names it
/// in the media folder, and keeps in each message only the attachments found, their labels
/// rewritten to "Médias/<name>". A stored path that is missing, climbs with "..", or does not
/// name a regular file drops its attachment; any other failure to query it stops the collection
/// with its error, as does a cancel (`errc::operation_canceled`) asked between two files.
std::expected<MediaSummary, std::error_code> collect_media(std::vector<ChatMessage>& messages,
                                                           ExportObserver* observer = nullptr);

}  // namespace parlivo
