#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/file_descriptor.hpp"
#include "core/common/system.hpp"

extern char** environ;

namespace parlivo::sys {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The file systems that lack RENAME_NOREPLACE answer one of these.
bool no_replace_flag_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Runs an ICU call that fills a buffer twice: once to learn the length, once to fill it. ICU
// fails on valid input only without memory or without its data, which this program cannot do
// without: the process ends.
template <typename Char, typename Fill>
std::basic_string<Char> filled_by_icu(Fill fill) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = fill(nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) std::abort();
  std::basic_string<Char> out(static_cast<std::size_t>(length), Char{});
  status = U_ZERO_ERROR;
  fill(out.data(), length, &status);
  if (U_FAILURE(status)) std::abort();
  return out;
}

std::u16string decomposed(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) std::abort();
  return filled_by_icu<char16_t>([&](UChar* out, int32_t capacity, UErrorCode* error) {
    return unorm2_normalize(nfd, text.data(), static_cast<int32_t>(text.size()), out, capacity,
                            error);
  });
}

}  // namespace

std::string file_name_key(std::string_view valid_utf8) {
  const std::u16string utf16 =
      filled_by_icu<char16_t>([&](UChar* out, int32_t capacity, UErrorCode* error) {
        int32_t length = 0;
        u_strFromUTF8(out, capacity, &length, valid_utf8.data(),
                      static_cast<int32_t>(valid_utf8.size()), error);
        return length;
      });
  // Unicode's canonical caseless match: decompose, fold, decompose again (folding can compose).
  const std::u16string source = decomposed(utf16);
  const std::u16string folded =
      filled_by_icu<char16_t>([&](UChar* out, int32_t capacity, UErrorCode* error) {
        return u_strFoldCase(out, capacity, source.data(), static_cast<int32_t>(source.size()),
                             U_FOLD_CASE_DEFAULT, error);
      });
  const std::u16string key = decomposed(folded);
  return filled_by_icu<char>([&](char* out, int32_t capacity, UErrorCode* error) {
    int32_t length = 0;
    u_strToUTF8(out, capacity, &length, key.data(), static_cast<int32_t>(key.size()), error);
    return length;
  });
}

std::error_code flush_to_stable_storage(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code flush_files_together(std::span<const int> /*file_fds*/, int folder_fd) {
  // The files lie in the folder, on its file system: one call writes them all back.
  while (::syncfs(folder_fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

std::optional<std::uint64_t> available_bytes(int folder_fd) {
  struct statvfs volume{};
  if (::fstatvfs(folder_fd, &volume) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

std::error_code flush_folder_entries(int folder_fd) {
  return flush_to_stable_storage(folder_fd);
}

std::error_code rename_no_replace(int folder_fd, const std::string& from, const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (!no_replace_flag_unsupported(errno)) return last_error();
  return rename_by_link_or_placeholder(folder_fd, from, to);
}

std::expected<void, ProgramFailure> run_program(const char* program,
                                                std::span<const std::string> arguments) {
  std::vector<std::string> words(arguments.begin(), arguments.end());
  std::vector<char*> argv{const_cast<char*>(program)};
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, program, nullptr, nullptr, argv.data(), environ) != 0) {
    return std::unexpected(ProgramFailure::not_started);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ProgramFailure::failed);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(ProgramFailure::failed);
  }
  return {};
}

}  // namespace parlivo::sys
