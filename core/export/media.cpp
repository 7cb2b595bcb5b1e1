#include "core/export/media.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/common/system.hpp"
#include "core/common/text.hpp"
#include "core/export/export_observer.hpp"

namespace parlivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view fallback_name = "média";
constexpr std::string_view temporary_prefix = ".";
constexpr std::string_view temporary_suffix = ".copying";
// POSIX leaves room for 255-byte names on every volume this program writes to in practice.
constexpr std::size_t default_name_max = 255;

bool is_forbidden_in_name(char32_t c) {
  return c == U'/' || c == U':' || c == U'\\' || text::is_control(c);
}

bool entry_exists(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Cuts `bytes` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return bytes;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
  return bytes.substr(0, end);
}

struct NameParts {
  std::string stem;
  std::string suffix;  // "." + extension, or empty when there is no extension
};

NameParts split_name(const std::string& name) {
  if (name == "." || name == "..") return {std::string(fallback_name), ""};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The n-th name tried for `parts` (1 is the name itself), shortened to `limit` bytes when the
// limit is set. The stem gives way first; an extension too long to keep is cut with it.
std::string candidate_name(const std::string& sanitized, const NameParts& parts, unsigned long n,
                           std::size_t limit) {
  const std::string number = n == 1 ? "" : " (" + std::to_string(n) + ")";
  if (n == 1 && sanitized.size() <= limit) return sanitized;
  std::string_view stem = parts.stem;
  std::string_view suffix = parts.suffix;
  std::string whole;
  if (number.size() + suffix.size() >= limit) {
    whole = parts.stem + parts.suffix;
    stem = whole;
    suffix = {};
  }
  const std::size_t room =
      limit > number.size() + suffix.size() ? limit - number.size() - suffix.size() : 0;
  std::string candidate(cut_utf8(stem, room));
  candidate += number;
  candidate += suffix;
  return candidate;
}

std::string first_free_name(const fs::path& folder, std::string_view wished, std::size_t limit) {
  const std::string sanitized = sanitize_file_name(wished);
  const NameParts parts = split_name(sanitized);
  for (unsigned long n = 1;; ++n) {
    std::string candidate = candidate_name(sanitized, parts, n, limit);
    if (!entry_exists(folder / candidate)) return candidate;
  }
}

std::error_code current_error() {
  return {errno, std::generic_category()};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const auto scalar = text::decode_next(name, pos);
    if (!scalar) {
      // Not UTF-8: a byte that names no character cannot safely go into a file name either.
      replaced += '_';
      pos = start + 1;
    } else if (is_forbidden_in_name(*scalar)) {
      replaced += '_';
    } else {
      replaced.append(name.substr(start, pos - start));
    }
  }
  const std::string_view trimmed = text::trim(replaced);
  return trimmed.empty() ? std::string(fallback_name) : std::string(trimmed);
}

std::string numbered_file_name(const std::string& sanitized_name, unsigned long n) {
  return candidate_name(sanitized_name, split_name(sanitized_name), n, std::string::npos);
}

std::string unique_file_name(const fs::path& folder, std::string_view wished) {
  return first_free_name(folder, wished, std::string::npos);
}

std::string unique_file_name(const fs::path& folder, std::string_view wished,
                             std::size_t max_name_bytes) {
  return first_free_name(folder, wished, max_name_bytes);
}

std::size_t attachment_name_limit(const fs::path& media_folder) {
  const long reported = ::pathconf(media_folder.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = reported > 0 ? static_cast<std::size_t>(reported) : default_name_max;
  return name_max - temporary_prefix.size() - temporary_suffix.size();
}

fs::path attachment_source_path(std::string_view stored_path) {
  if (!stored_path.starts_with("~/")) return fs::path(stored_path);
  const std::string_view rest = stored_path.substr(2);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fs::path(rest);
  return fs::path(home) / rest;
}

std::expected<std::optional<AttachmentRef>, std::error_code> copy_attachment(
    const AttachmentRef& attachment, const fs::path& media_folder) {
  if (!attachment.path) return std::nullopt;
  const fs::path source = attachment_source_path(*attachment.path);
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(current_error());
  }
  if (!S_ISREG(status.st_mode)) return std::nullopt;

  const std::size_t limit = attachment_name_limit(media_folder);
  const std::string name = unique_file_name(media_folder, attachment.label, limit);
  // The temporary name is numbered too in the rare case where an earlier attachment was itself
  // named like it: that copy must not be overwritten.
  const std::string temporary_name = unique_file_name(
      media_folder, std::string(temporary_prefix) + name + std::string(temporary_suffix),
      limit + temporary_prefix.size() + temporary_suffix.size());
  const fs::path temporary = media_folder / temporary_name;
  const fs::path final_path = media_folder / name;

  if (const auto error = sys::copy_file(source, temporary)) {
    remove_quietly(temporary);
    return std::unexpected(error);
  }
  if (const auto error = sys::rename_no_replace(temporary, final_path)) {
    remove_quietly(temporary);
    return std::unexpected(error);
  }
  AttachmentRef kept = attachment;
  kept.label = std::string(media_folder_name) + "/" + name;
  return kept;
}

std::expected<MediaSummary, std::error_code> collect_media(std::vector<ChatMessage>& messages,
                                                           const fs::path& media_folder,
                                                           ExportObserver* observer) {
  std::uint64_t total = 0;
  for (const auto& message : messages) {
    for (const auto& attachment : message.attachments) total += attachment.path.has_value();
  }
  MediaSummary summary;
  std::uint64_t done = 0;
  for (auto& message : messages) {
    std::vector<AttachmentRef> kept;
    for (const auto& attachment : message.attachments) {
      if (!attachment.path) continue;
      if (observer && observer->cancel_requested()) {
        return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      }
      auto copied = copy_attachment(attachment, media_folder);
      if (!copied) return std::unexpected(copied.error());
      if (*copied) {
        kept.push_back(std::move(**copied));
        ++summary.copied;
      } else {
        ++summary.missing;
      }
      if (observer) observer->on_progress({ExportPhase::copying, ++done, total});
    }
    message.attachments = std::move(kept);
  }
  return summary;
}

}  // namespace parlivo
