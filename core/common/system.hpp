#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

/// System services whose implementation differs between Linux and macOS. The core declares them;
/// each platform folder implements them in the `parlivo_system` library.
namespace parlivo::sys {

/// The form in which a Mac volume that ignores case (APFS, HFS+) compares a file name: full
/// Unicode case folding and canonical decomposition, so that "Été", "été" composed, "été"
/// decomposed, and "K" with the Kelvin sign or a plain "k" give one key. Valid UTF-8 in and out.
/// Linux: ICU. macOS: CoreFoundation's folding and normalisation, as the system uses them.
std::string file_name_key(std::string_view valid_utf8);

/// Forces everything written to the open file or folder `fd` down to stable storage, past the
/// drive's own write cache where the system allows it, retrying when a signal interrupts.
/// Linux: fsync(2). macOS: full_flush_or_fsync with fcntl(fd, F_FULLFSYNC). Returns the errno of
/// the failure.
std::error_code flush_to_stable_storage(int fd);

/// Forces everything written to the open files `file_fds`, all in the open folder `folder_fd`,
/// down to stable storage at once, with one flush of the drive's own cache for them all rather
/// than one each. Linux: syncfs(2) on the folder (every dirty file of its file system written
/// back, then one cache flush; writeback errors of the file system reported, since Linux 5.8).
/// macOS: fsync(2) of each file (which leaves the drive's cache as it is there), then one
/// fcntl(F_FULLFSYNC), with full_flush_or_fsync's fallback. Returns the errno of the failure.
std::error_code flush_files_together(std::span<const int> file_fds, int folder_fd);

/// Asks the system to start writing `length` bytes of the open file `fd` from `offset` to its
/// storage now, without waiting for them, so that a later flush_to_stable_storage has little
/// left to wait for. Only a hint: a failure shows in that flush. Linux: sync_file_range(2) with
/// SYNC_FILE_RANGE_WRITE. macOS has no such call: nothing is done, and the final F_FULLFSYNC
/// writes everything.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

/// The bytes this user may still write on the volume of the open folder `folder_fd`; nothing
/// when the system does not say. Linux: fstatvfs(3), the blocks free to unprivileged users.
/// macOS: the capacity the system offers for work the user asked for (the Finder's "available",
/// purgeable space included, which it frees as files are written), else fstatfs(2).
std::optional<std::uint64_t> available_bytes(int folder_fd);

/// One system call on an open file or folder: 0, or -1 with errno set.
using DescriptorCall = std::function<int(int fd)>;

/// The full flush with its fallback, kept here so that every system tests it: `full_flush`,
/// retried when a signal interrupts it; when it fails in any other way (network and external
/// volumes refuse it with all sorts of codes), `fsync`, retried likewise. Returns the errno of
/// the call that failed for good.
std::error_code full_flush_or_fsync(int fd, const DescriptorCall& full_flush,
                                    const DescriptorCall& fsync);

/// Makes the entries of the open folder `folder_fd` durable (a new or renamed name in it
/// survives a power cut): flush_to_stable_storage on it; on macOS with fsync(2) semantics when
/// F_FULLFSYNC is refused for a folder.
std::error_code flush_folder_entries(int folder_fd);

/// Renames `from` to `to`, two names in the open folder `folder_fd`, only if nothing is named
/// `to`: `errc::file_exists` when `to` is taken, which is then left untouched. Meant for regular
/// files. Tried in turn, each when the volume does not support the one before:
/// 1. the atomic exclusive rename (Linux: renameat2 with RENAME_NOREPLACE; macOS: renameatx_np
///    with RENAME_EXCL);
/// 2. linkat(2), which refuses an existing name, then unlinkat(2) of `from` (the link is undone
///    if `from` cannot be removed, so that a failure leaves the file under its old name only);
/// 3. where neither exists (FAT, exFAT): claim_with_placeholder.
std::error_code rename_no_replace(int folder_fd, const std::string& from, const std::string& to);

/// Steps 2 and 3 of rename_no_replace, for a volume without the exclusive rename. The same on
/// every system (core/common/rename_fallbacks.cpp).
std::error_code rename_by_link_or_placeholder(int folder_fd, const std::string& from,
                                              const std::string& to);

/// Claims `to` by creating it exclusively as an empty placeholder, then renames `from` over that
/// placeholder, which only this call can have created; removes the placeholder if the rename
/// fails. For volumes without an exclusive rename or hard links.
std::error_code claim_with_placeholder(int folder_fd, const std::string& from,
                                       const std::string& to);

/// Why run_program did not succeed.
enum class ProgramFailure {
  not_started,  ///< the program could not be started
  failed,       ///< it ended otherwise than by a normal exit with status 0
};

/// Runs `program` (looked up on PATH) with `arguments` and waits for it. The child inherits
/// stdio, working folder and environment. Linux: posix_spawnp(3) and waitpid(2). The Mac opens
/// its addresses through NSWorkspace and does not define it.
std::expected<void, ProgramFailure> run_program(const char* program,
                                                std::span<const std::string> arguments);

}  // namespace parlivo::sys
