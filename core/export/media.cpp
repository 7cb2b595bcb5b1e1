#include "core/export/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "core/common/system.hpp"
#include "core/common/text.hpp"
#include "core/export/export_observer.hpp"

namespace parlivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view fallback_name = "média";

// Separators and controls; what FAT, exFAT and NTFS refuse in a name (so that the archive
// unpacks on a memory card, a phone or a PC); "<" and ">", which would end a transcript
// reference early; and the line and paragraph separators, at which a reader of the transcript
// breaks the line.
bool is_forbidden_in_name(char32_t c) {
  return c == U'/' || c == U':' || c == U'\\' || c == U'"' || c == U'*' || c == U'<' || c == U'>' ||
         c == U'?' || c == U'|' || c == U'\u2028' || c == U'\u2029' || text::is_control(c);
}

// Characters that reorder the text around them: in a file name they can make "fdp.exe" read as
// "exe.pdf". They carry nothing a name needs, so they are dropped rather than replaced.
bool is_bidirectional_control(char32_t c) {
  return c == U'\u061C' || c == U'\u200E' || c == U'\u200F' || (c >= U'\u202A' && c <= U'\u202E') ||
         (c >= U'\u2066' && c <= U'\u2069');
}

// Windows keeps these names for devices, whatever follows the first dot ("aux.txt" too): a file
// so named cannot be created there. The superscript digits count as digits to it.
bool is_reserved_device_name(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00B9" ||
         digit == "\u00B2" || digit == "\u00B3";
}

// Windows drops dots and blanks at the end of a name, so the archive's name and the
// transcript's reference would no longer match; each becomes "_", which keeps the length. The
// first `kept` bytes stay as they are.
void replace_trailing_dots_and_blanks(std::string& name, std::size_t kept = 0) {
  for (std::size_t end = name.size(); end > kept && (name[end - 1] == '.' || name[end - 1] == ' ');
       --end) {
    name[end - 1] = '_';
  }
}

struct NameParts {
  std::string stem;
  std::string suffix;  // "." + extension, or empty when there is no extension
};

NameParts split_name(const std::string& name) {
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
  // A cut can leave a dot or a blank at the end, or a stem Windows keeps for a device ("AUX" of
  // "AUXILIAIRE.txt"); the device name loses its last character to "_", which keeps the length.
  replace_trailing_dots_and_blanks(candidate);
  if (is_reserved_device_name(candidate)) {
    std::size_t last = std::min(candidate.find('.'), candidate.size()) - 1;
    while ((static_cast<unsigned char>(candidate[last]) & 0xC0) == 0x80) --last;
    candidate.replace(last, std::min(candidate.find('.'), candidate.size()) - last, "_");
  }
  return candidate;
}

}  // namespace

namespace {

// The characters of `name` that every volume and the transcript take, the others replaced or
// dropped, then trimmed; empty when nothing is left.
std::string safe_characters(std::string_view name) {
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
  return std::string(text::trim(replaced));
}

// What a volume makes of a name as a whole, its end and its stem: these rules look at the name
// as it is written on disk, never at a part of it. The first `kept` bytes, a safe prefix, are
// not changed: a name that ends in a dot or a blank after them is already mended there.
void apply_whole_name_rules(std::string& name, std::size_t kept = 0) {
  replace_trailing_dots_and_blanks(name, kept);
  if (is_reserved_device_name(name)) name.insert(std::min(name.find('.'), name.size()), "_");
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string safe = safe_characters(name);
  if (safe.empty()) return std::string(fallback_name);
  apply_whole_name_rules(safe);
  return safe;
}

std::string sanitize_prefixed_file_name(std::string_view prefix, std::string_view name) {
  const std::string safe = safe_characters(name);
  std::string whole(prefix);
  whole += safe.empty() ? fallback_name : std::string_view(safe);
  apply_whole_name_rules(whole, prefix.size());
  return whole;
}

std::string_view cut_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::string cut_portable_name(std::string_view name, std::size_t max_bytes) {
  std::string cut(cut_file_name(name, max_bytes));
  replace_trailing_dots_and_blanks(cut);
  return cut;
}

std::string plain_file_name(std::string_view sanitized_name, std::size_t max_bytes) {
  static constexpr std::string_view kept_punctuation = " -_.()";
  std::string plain;
  for (std::size_t pos = 0; pos < sanitized_name.size();) {
    const std::size_t start = pos;
    const auto scalar = text::decode_next(sanitized_name, pos);
    if (!scalar) pos = start + 1;
    const char32_t c = scalar.value_or(U'_');
    const bool ascii_letter_or_digit =
        (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (ascii_letter_or_digit ||
        (c < 0x80 && kept_punctuation.find(static_cast<char>(c)) != std::string_view::npos)) {
      plain += static_cast<char>(c);
    } else {
      plain += c == U'\u2014' ? '-' : '_';
    }
  }
  return cut_portable_name(plain, max_bytes);
}

std::string numbered_file_name(const std::string& sanitized_name, unsigned long n,
                               std::size_t max_name_bytes) {
  return candidate_name(sanitized_name, split_name(sanitized_name), n, max_name_bytes);
}

std::string UniqueFileNames::claim(std::string_view wished) {
  const std::string sanitized = sanitize_file_name(wished);
  const NameParts parts = split_name(sanitized);
  const std::string key = sys::file_name_key(sanitized);
  unsigned long n = 1;
  if (const auto next = next_number_.find(key); next != next_number_.end()) n = next->second;
  for (;; ++n) {
    std::string candidate = candidate_name(sanitized, parts, n, max_name_bytes_);
    if (taken_.insert(sys::file_name_key(candidate)).second) {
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

namespace {

// Whether `path` lies strictly inside `folder`, both absolute and without "." or "..".
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    // A trailing separator of the folder gives one empty last component.
    if (outer->empty() && std::next(outer) == folder.end()) break;
    if (inner == path.end() || *inner != *outer) return false;
  }
  return inner != path.end();
}

std::optional<fs::path> real_path(const fs::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

SourceProblem problem_from(int error) {
  return error == ENOENT ? SourceProblem::missing : SourceProblem::unreadable;
}

// A file whose contents are only in iCloud: reading it would start a download, or wait for one.
bool is_dataless(const struct stat& status) {
#ifdef SF_DATALESS
  return (status.st_flags & SF_DATALESS) != 0;
#else
  (void)status;
  return false;
#endif
}

std::expected<void, SourceProblem> check_regular(const struct stat& status) {
  if (is_dataless(status)) return std::unexpected(SourceProblem::missing);
  if (!S_ISREG(status.st_mode)) return std::unexpected(SourceProblem::unreadable);
  return {};
}

struct FileIdentity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& file) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(file.inode)) * 31 +
           std::hash<std::uint64_t>()(static_cast<std::uint64_t>(file.device));
  }
};

bool is_collected(const AttachmentRef& attachment) {
  return attachment.path &&
         !is_link_preview_payload(*attachment.path, attachment.label, attachment.uti);
}

}  // namespace

MessagesFolder MessagesFolder::open() {
  const char* home = std::getenv("HOME");
  const fs::path messages =
      home != nullptr ? fs::path(home) / "Library/Messages" : fs::path("Library/Messages");
  std::error_code error;
  fs::path lexical = fs::absolute(messages, error).lexically_normal();
  auto real = real_path(messages);
  if (!real) return MessagesFolder(FileDescriptor(), fs::path(), std::move(lexical));
  FileDescriptor fd{::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  return MessagesFolder(std::move(fd), std::move(*real), std::move(lexical));
}

MessagesFolder MessagesFolder::open_with_lookup(const fs::path& folder, Lookup lookup,
                                                Decryptions decryptions) {
  FileDescriptor fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  MessagesFolder opened(std::move(fd), folder, folder);
  opened.lookup_ = std::move(lookup);
  opened.decryptions_ = std::move(decryptions);
  return opened;
}

std::expected<fs::path, SourceProblem> MessagesFolder::locate(std::string_view stored_path) const {
  if (!fd_) return std::unexpected(SourceProblem::missing);
  if (lookup_) return lookup_(stored_path);
  const auto source = attachment_source_path(stored_path);
  if (!source) return std::unexpected(SourceProblem::missing);
  const auto real = real_path(*source);
  if (!real) {
    if (errno == ENOENT) return std::unexpected(SourceProblem::missing);
    // A path that cannot be resolved is a fault of the Messages folder only when it is written
    // inside it; anywhere else it is not followed at all.
    std::error_code error;
    const fs::path written = fs::absolute(*source, error).lexically_normal();
    const bool inside = lies_inside(written, lexical_path_) || lies_inside(written, real_path_);
    return std::unexpected(inside ? SourceProblem::unreadable : SourceProblem::missing);
  }
  if (!lies_inside(*real, real_path_)) return std::unexpected(SourceProblem::missing);
  return real->lexically_relative(real_path_);
}

std::expected<OpenedSource, SourceProblem> MessagesFolder::open_file(const fs::path& inside) const {
  if (!fd_ || inside.empty()) return std::unexpected(SourceProblem::missing);
  // Folder by folder, none of them a link: a folder swapped for a link since locate() makes the
  // walk fail instead of leading out.
  FileDescriptor folder;
  int at = fd_.get();
  const fs::path name = inside.filename();
  for (const auto& component : inside.parent_path()) {
    FileDescriptor next{
        ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!next) return std::unexpected(problem_from(errno));
    folder = std::move(next);
    at = folder.get();
  }
  // Looked at before it is opened, so that a dataless file or a device is never opened at all.
  OpenedSource opened;
  if (::fstatat(at, name.c_str(), &opened.status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(problem_from(errno));
  }
  if (auto regular = check_regular(opened.status); !regular) {
    return std::unexpected(regular.error());
  }
  opened.fd =
      FileDescriptor(::openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.fd) return std::unexpected(problem_from(errno));
  // The entry may have been replaced since: what counts is the file this descriptor reads.
  if (::fstat(opened.fd.get(), &opened.status) != 0) {
    return std::unexpected(SourceProblem::unreadable);
  }
  if (auto regular = check_regular(opened.status); !regular) {
    return std::unexpected(regular.error());
  }
  if (decryptions_) {
    opened.decryption = decryptions_(inside);
    if (!opened.decryption) return std::unexpected(SourceProblem::unreadable);
    opened.status.st_size = static_cast<off_t>(opened.decryption->plain_size());
  }
  return opened;
}

std::expected<std::string, int> read_decrypted_whole(const SourceDecryption& decryption, int fd) {
  std::string contents(static_cast<std::size_t>(decryption.plain_size()), '\0');
  std::size_t got = 0;
  while (got < contents.size()) {
    const auto read = decryption.read(fd, got, contents.data() + got, contents.size() - got);
    if (!read) return std::unexpected(read.error());
    if (*read == 0) return std::unexpected(ESTALE);
    got += *read;
  }
  return contents;
}

namespace {

/// What the attachment opened as `opened` becomes. One stored encrypted is judged from its
/// plaintext, decrypted into memory: a movie among them stays as it is, since its remux reads
/// a file and writes one, which would hold it in the clear.
MediaPlan plan_conversion(const OpenedSource& opened, std::string_view name, std::uint64_t size) {
  if (!opened.decryption) return plan_media_conversion(opened.fd.get(), name, size);
  return plan_media_conversion(
      [&opened]() -> std::optional<std::string> {
        auto contents = read_decrypted_whole(*opened.decryption, opened.fd.get());
        if (!contents) return std::nullopt;
        return std::move(*contents);
      },
      name, size);
}

}  // namespace

std::expected<MediaSummary, std::error_code> collect_media(std::vector<ChatMessage>& messages,
                                                           ExportObserver* observer,
                                                           bool convert_media,
                                                           const MessagesSource* source) {
  std::uint64_t total = 0;
  for (const auto& message : messages) {
    for (const auto& attachment : message.attachments) total += is_collected(attachment);
  }
  MediaSummary summary{.files = {},
                       .sources = source ? source->open_folder() : MessagesFolder::open()};
  UniqueFileNames names(media_name_limit);
  // The name given to each file already collected, which every later attachment naming the same
  // file shares: one copy in the archive, however many messages show it.
  std::unordered_map<FileIdentity, std::string, FileIdentityHash> named;
  std::uint64_t done = 0;
  for (auto& message : messages) {
    std::vector<AttachmentRef> kept;
    for (auto& attachment : message.attachments) {
      if (!is_collected(attachment)) continue;
      if (observer && observer->cancel_requested()) {
        return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      }
      const auto inside = summary.sources.locate(*attachment.path);
      auto opened =
          inside ? summary.sources.open_file(*inside)
                 : std::expected<OpenedSource, SourceProblem>(std::unexpected(inside.error()));
      if (opened) {
        const struct stat& status = opened->status;
        const FileIdentity identity{status.st_dev, status.st_ino};
        auto [entry, added] = named.try_emplace(identity);
        if (added) {
          const auto size = static_cast<std::uint64_t>(status.st_size);
          const MediaPlan plan =
              convert_media ? plan_conversion(*opened, attachment.label, size) : MediaPlan();
          entry->second = names.claim(converted_file_name(attachment.label, plan.conversion));
          summary.files.push_back({entry->second, *inside, size, status.st_dev, status.st_ino,
                                   plan.conversion, plan.working_memory, attachment.label});
        }
        attachment.label = std::string(media_folder_name) + "/" + entry->second;
        kept.push_back(std::move(attachment));
        ++done;
      } else if (opened.error() == SourceProblem::missing) {
        ++summary.missing;
      } else {
        ++summary.unreadable;
      }
      // Only the files that are there are counted: one that is not leaves the total instead,
      // so that the count ends at the number of files the archive holds.
      if (observer) {
        observer->on_progress(
            {ExportPhase::copying, done, total - summary.missing - summary.unreadable});
      }
    }
    message.attachments = std::move(kept);
  }
  std::ranges::sort(summary.files, {}, &MediaFile::name);
  return summary;
}

void copy_as_they_are(std::vector<ChatMessage>& messages, MediaSummary& media,
                      const std::vector<const MediaFile*>& files) {
  const std::unordered_set<const MediaFile*> renamed_files(files.begin(), files.end());
  // The other files keep their names, each claimed as it is (a name handed out is its own
  // unique form), so that the new names give way to them.
  UniqueFileNames names(media_name_limit);
  for (const auto& file : media.files) {
    if (!renamed_files.contains(&file)) names.claim(file.name);
  }
  const std::string folder = std::string(media_folder_name) + "/";
  std::unordered_map<std::string, std::string> new_labels;
  for (auto& file : media.files) {
    if (!renamed_files.contains(&file)) continue;
    std::string name = names.claim(file.wished_name);
    new_labels.emplace(folder + file.name, folder + name);
    file.name = std::move(name);
    file.conversion = MediaConversion::none;
    file.working_memory = 0;
  }
  for (auto& message : messages) {
    for (auto& attachment : message.attachments) {
      if (const auto label = new_labels.find(attachment.label); label != new_labels.end()) {
        attachment.label = label->second;
      }
    }
  }
  std::ranges::sort(media.files, {}, &MediaFile::name);
}

std::size_t leave_out(std::vector<ChatMessage>& messages, MediaSummary& media,
                      const std::vector<const MediaFile*>& files) {
  // Copied first: the files are elements of media.files, which changes below.
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> labels;
  for (const MediaFile* file : files) {
    names.insert(file->name);
    labels.insert(std::string(media_folder_name) + "/" + file->name);
  }
  std::size_t references = 0;
  for (auto& message : messages) {
    references += std::erase_if(message.attachments, [&](const AttachmentRef& attachment) {
      return labels.contains(attachment.label);
    });
  }
  std::erase_if(media.files,
                [&](const MediaFile& candidate) { return names.contains(candidate.name); });
  return references;
}

}  // namespace parlivo
