#include "core/export/export_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/common/data_file.hpp"
#include "core/common/data_folder.hpp"
#include "core/common/file_descriptor.hpp"
#include "core/common/file_io.hpp"
#include "core/common/system.hpp"

namespace parlivo::exports {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view memory_file_name = "exports";
// One line per chat: "ROWID AT THROUGH " then the chat's guid and the message's guid, each as
// its length in bytes, ":" and its bytes, so that a guid holds any byte (it is data from
// chat.db) and never a field of its own.
constexpr std::string_view memory_header = "parlivo-exports 1\n";
// Far more than any real memory (a few dozen bytes per chat); a larger file is not ours.
constexpr std::uintmax_t memory_size_limit = 64 * 1024 * 1024;

// A decimal integer, optionally negative, then one blank.
bool read_integer(std::string_view& rest, std::int64_t& value) {
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end == rest.data() + rest.size() || *end != ' ') return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  return true;
}

// "LENGTH:" then that many bytes.
bool read_counted(std::string_view& rest, std::string_view& bytes) {
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
  if (error != std::errc() || end == rest.data() + rest.size() || *end != ':') return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  if (length > rest.size()) return false;
  bytes = rest.substr(0, length);
  rest.remove_prefix(length);
  return true;
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

fs::path export_memory_path() {
  return sys::application_data_folder() / memory_file_name;
}

namespace {

void append_line(std::string& text, std::string_view chat_guid, const ChatExportMark& mark) {
  for (const std::int64_t value : {mark.message_rowid, mark.exported_at, mark.through}) {
    text += std::to_string(value);
    text += ' ';
  }
  for (const std::string_view guid : {chat_guid, std::string_view(mark.message_guid)}) {
    text += std::to_string(guid.size());
    text += ':';
    text += guid;
  }
  text += '\n';
}

// What tells that the file is still the one read or written last.
struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;

  static FileIdentity of(const fs::path& path, const struct stat& status) {
#ifdef __APPLE__
    const struct timespec& modified = status.st_mtimespec;
#else
    const struct timespec& modified = status.st_mtim;
#endif
    return FileIdentity{
        path.string(), status.st_dev, status.st_ino, status.st_size,
        static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec};
  }
  bool operator==(const FileIdentity&) const = default;
};

// The memory file as this process last knew it: read once, then kept up to date by this
// process's own writes, and read again only when another process changed it.
class MemoryFile {
 public:
  ExportMemory marks_of(std::span<const std::string> chat_guids) {
    const std::lock_guard lock(mutex_);
    refresh();
    ExportMemory found;
    for (const std::string& guid : chat_guids) {
      if (const auto mark = memory_.find(guid); mark != memory_.end()) found.insert(*mark);
    }
    return found;
  }

  std::error_code remember(const ExportMemory& marks) {
    const std::lock_guard lock(mutex_);
    refresh();
    for (const auto& [guid, mark] : marks) memory_.insert_or_assign(guid, mark);
    const bool compact = !known_ || !whole_ || lines_ + marks.size() > 2 * memory_.size();
    const std::error_code error = compact ? write_whole() : append(marks);
    // What is on disk is no longer known for sure: read it again next time.
    if (error) known_.reset();
    return error;
  }

 private:
  void refresh() {
    const fs::path path = export_memory_path();
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) {
      memory_.clear();
      known_.reset();
      lines_ = 0;
      whole_ = true;
      return;
    }
    if (known_ && *known_ == FileIdentity::of(path, status)) return;
    load(path, status);
  }

  void load(const fs::path& path, const struct stat& status) {
    memory_.clear();
    lines_ = 0;
    whole_ = false;
    known_ = FileIdentity::of(path, status);
    if (static_cast<std::uintmax_t>(status.st_size) > memory_size_limit) return;
    std::ifstream file(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::string_view rest = text;
    if (!rest.starts_with(memory_header)) return;
    rest.remove_prefix(memory_header.size());
    while (!rest.empty()) {
      ChatExportMark mark;
      std::string_view chat_guid;
      std::string_view message_guid;
      if (!read_integer(rest, mark.message_rowid) || !read_integer(rest, mark.exported_at) ||
          !read_integer(rest, mark.through) || !read_counted(rest, chat_guid) ||
          !read_counted(rest, message_guid) || !rest.starts_with('\n')) {
        // A file cut short, or not written by this code: what was read before still holds, and
        // the next save writes the file whole again.
        return;
      }
      rest.remove_prefix(1);
      mark.message_guid = std::string(message_guid);
      memory_.insert_or_assign(std::string(chat_guid), std::move(mark));
      ++lines_;
    }
    whole_ = true;
  }

  std::error_code append(const ExportMemory& marks) {
    std::string text;
    for (const auto& [guid, mark] : marks) append_line(text, guid, mark);
    const fs::path path = export_memory_path();
    const FileDescriptor fd{::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
    if (!fd) return last_error();
    if (const auto written = write_all(fd.get(), text)) return written;
    if (const auto flushed = sys::flush_to_stable_storage(fd.get())) return flushed;
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0) return last_error();
    // Another process may have appended meanwhile: then only a new reading knows its lines.
    if (status.st_size != known_->size + static_cast<off_t>(text.size())) {
      known_.reset();
    } else {
      known_ = FileIdentity::of(path, status);
    }
    lines_ += marks.size();
    return {};
  }

  std::error_code write_whole() {
    std::string text(memory_header);
    for (const auto& [guid, mark] : memory_) append_line(text, guid, mark);
    const fs::path path = export_memory_path();
    const auto status = replace_whole_file(path, text);
    if (!status) return status.error();
    known_ = FileIdentity::of(path, *status);
    lines_ = memory_.size();
    whole_ = true;
    return {};
  }

  std::mutex mutex_;
  ExportMemory memory_;
  std::optional<FileIdentity> known_;  // the file as last read or written; nothing: unknown
  std::size_t lines_ = 0;              // of marks in the file, some overridden by later ones
  bool whole_ = true;                  // the file holds only whole lines of this format
};

MemoryFile& memory_file() {
  static MemoryFile file;
  return file;
}

}  // namespace

ExportMemory remembered_marks(std::span<const std::string> chat_guids) {
  return memory_file().marks_of(chat_guids);
}

std::error_code remember_marks(const ExportMemory& marks) {
  return memory_file().remember(marks);
}

}  // namespace parlivo::exports
