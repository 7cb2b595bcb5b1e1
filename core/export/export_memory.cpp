#include "core/export/export_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/common/data_folder.hpp"
#include "core/common/file_descriptor.hpp"
#include "core/common/system.hpp"

namespace parlivo {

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

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

fs::path export_memory_path() {
  return sys::application_data_folder() / memory_file_name;
}

ExportMemory load_export_memory() {
  ExportMemory memory;
  std::error_code error;
  const fs::path path = export_memory_path();
  if (fs::file_size(path, error) > memory_size_limit || error) return memory;
  std::ifstream file(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::string_view rest = text;
  if (!rest.starts_with(memory_header)) return memory;
  rest.remove_prefix(memory_header.size());
  while (!rest.empty()) {
    ChatExportMark mark;
    std::string_view chat_guid;
    std::string_view message_guid;
    if (!read_integer(rest, mark.message_rowid) || !read_integer(rest, mark.exported_at) ||
        !read_integer(rest, mark.through) || !read_counted(rest, chat_guid) ||
        !read_counted(rest, message_guid) || !rest.starts_with('\n')) {
      // A file cut short, or not written by this code: what was read before still holds.
      return memory;
    }
    rest.remove_prefix(1);
    mark.message_guid = std::string(message_guid);
    memory.insert_or_assign(std::string(chat_guid), std::move(mark));
  }
  return memory;
}

std::error_code save_export_memory(const ExportMemory& memory) {
  std::string text(memory_header);
  for (const auto& [chat_guid, mark] : memory) {
    for (const std::int64_t value : {mark.message_rowid, mark.exported_at, mark.through}) {
      text += std::to_string(value);
      text += ' ';
    }
    for (const std::string_view guid :
         {std::string_view(chat_guid), std::string_view(mark.message_guid)}) {
      text += std::to_string(guid.size());
      text += ':';
      text += guid;
    }
    text += '\n';
  }

  const fs::path path = export_memory_path();
  const fs::path folder_path = path.parent_path();
  std::error_code error;
  fs::create_directories(folder_path, error);
  if (error) return error;
  std::string temporary = (folder_path / ".exports.XXXXXX").string();
  const FileDescriptor fd{::mkostemp(temporary.data(), O_CLOEXEC)};
  if (!fd) return last_error();
  const auto abandon = [&temporary](std::error_code failure) {
    ::unlink(temporary.c_str());
    return failure;
  };
  if (const auto written = write_all(fd.get(), text)) return abandon(written);
  if (const auto flushed = sys::flush_to_stable_storage(fd.get())) return abandon(flushed);
  // Replacing is meant here: the file is this application's own, and only ever whole. Nothing
  // after the rename allocates, so that a caller never learns of a failure once it is made.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(last_error());
  const FileDescriptor folder{::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder) sys::flush_folder_entries(folder.get());
  return {};
}

}  // namespace parlivo
