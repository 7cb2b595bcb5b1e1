#include "core/export/media.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/common/text.hpp"
#include "core/export/export_observer.hpp"

namespace parlivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view fallback_name = "média";

bool is_forbidden_in_name(char32_t c) {
  return c == U'/' || c == U':' || c == U'\\' || text::is_control(c);
}

// Characters that reorder the text around them: in a file name they can make "fdp.exe" read as
// "exe.pdf". They carry nothing a name needs, so they are dropped rather than replaced.
bool is_bidirectional_control(char32_t c) {
  return c == U'\u200E' || c == U'\u200F' || (c >= U'\u202A' && c <= U'\u202E') ||
         (c >= U'\u2066' && c <= U'\u2069');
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

// The n-th name tried for `parts` (1 is the name itself), shortened to `limit` bytes. The stem
// gives way first; an extension too long to keep is cut with it.
std::string candidate_name(const std::string& sanitized, const NameParts& parts, unsigned long n,
                           std::size_t limit) {
  if (n == 1 && sanitized.size() <= limit) return sanitized;
  const std::string number = n == 1 ? "" : " (" + std::to_string(n) + ")";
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
  std::string candidate(cut_file_name(stem, room));
  candidate += number;
  candidate += suffix;
  return candidate;
}

std::string ascii_folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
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
    } else if (!is_bidirectional_control(*scalar)) {
      replaced.append(name.substr(start, pos - start));
    }
  }
  const std::string_view trimmed = text::trim(replaced);
  return trimmed.empty() ? std::string(fallback_name) : std::string(trimmed);
}

std::string_view cut_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::string numbered_file_name(const std::string& sanitized_name, unsigned long n,
                               std::size_t max_name_bytes) {
  return candidate_name(sanitized_name, split_name(sanitized_name), n, max_name_bytes);
}

std::string UniqueFileNames::claim(std::string_view wished) {
  const std::string sanitized = sanitize_file_name(wished);
  const NameParts parts = split_name(sanitized);
  const std::string key = ascii_folded(sanitized);
  // "." and ".." name the folder itself and its parent: never free.
  unsigned long n = sanitized == "." || sanitized == ".." ? 2 : 1;
  if (const auto next = next_number_.find(key); next != next_number_.end()) n = next->second;
  for (;; ++n) {
    std::string candidate = candidate_name(sanitized, parts, n, max_name_bytes_);
    if (taken_.insert(ascii_folded(candidate)).second) {
      next_number_.insert_or_assign(key, n + 1);
      return candidate;
    }
  }
}

std::optional<fs::path> attachment_source_path(std::string_view stored_path) {
  for (std::size_t start = 0; start <= stored_path.size();) {
    const std::size_t slash = std::min(stored_path.find('/', start), stored_path.size());
    if (stored_path.substr(start, slash - start) == "..") return std::nullopt;
    start = slash + 1;
  }
  if (!stored_path.starts_with("~/")) return fs::path(stored_path);
  const std::string_view rest = stored_path.substr(2);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fs::path(rest);
  return fs::path(home) / rest;
}

std::expected<MediaSummary, std::error_code> collect_media(std::vector<ChatMessage>& messages,
                                                           ExportObserver* observer) {
  std::uint64_t total = 0;
  for (const auto& message : messages) {
    for (const auto& attachment : message.attachments) total += attachment.path.has_value();
  }
  MediaSummary summary;
  UniqueFileNames names(media_name_limit);
  std::uint64_t done = 0;
  for (auto& message : messages) {
    std::vector<AttachmentRef> kept;
    for (auto& attachment : message.attachments) {
      if (!attachment.path) continue;
      if (observer && observer->cancel_requested()) {
        return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      }
      const auto source = attachment_source_path(*attachment.path);
      struct stat status {};
      bool found = false;
      if (source) {
        if (::stat(source->c_str(), &status) == 0) {
          found = S_ISREG(status.st_mode);
        } else if (errno != ENOENT) {
          return std::unexpected(std::error_code(errno, std::generic_category()));
        }
      }
      if (found) {
        std::string name = names.claim(attachment.label);
        attachment.label = std::string(media_folder_name) + "/" + name;
        summary.files.push_back(
            {std::move(name), *source, static_cast<std::uint64_t>(status.st_size),
             static_cast<mode_t>(status.st_mode & 0777), status.st_dev, status.st_ino});
        kept.push_back(std::move(attachment));
      } else {
        ++summary.missing;
      }
      if (observer) observer->on_progress({ExportPhase::copying, ++done, total});
    }
    message.attachments = std::move(kept);
  }
  std::ranges::sort(summary.files, {}, &MediaFile::name);
  return summary;
}

}  // namespace parlivo
