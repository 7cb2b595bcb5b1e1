#pragma once

#include <filesystem>
#include <system_error>

/// System services whose implementation differs between Linux and macOS. The core declares them;
/// each platform folder implements them in the `parlivo_system` library.
namespace parlivo::sys {

/// The system tool that opens a URL with the desktop ("open" on macOS, "xdg-open" on Linux).
const char* url_opener_program();

/// Forces everything written to the open file or folder `fd` down to stable storage, past the
/// drive's own write cache where the system allows it, retrying when a signal interrupts.
/// Linux: fsync(2). macOS: fcntl(fd, F_FULLFSYNC); when the file system refuses it (ENOTSUP,
/// EINVAL, e.g. network volumes) fall back to fsync(2). Returns the errno of the failure.
std::error_code flush_to_stable_storage(int fd);

/// Makes the entries of `folder` durable (a new or renamed name in it survives a power cut):
/// opens the folder read-only (O_DIRECTORY) and calls flush_to_stable_storage on it; on macOS
/// with fsync(2) semantics when F_FULLFSYNC is refused for a folder.
std::error_code flush_folder_entries(const std::filesystem::path& folder);

/// Copies the regular file `source` to the new file `destination`, which must not exist (it is
/// created exclusively and never overwritten: `errc::file_exists`). Copies the contents and the
/// permission bits (mode & 0777; set-id and sticky bits are not carried). The contents are
/// streamed, never held whole in memory; a copy-on-write clone is made where the volume allows.
/// Linux: ioctl FICLONE, then copy_file_range(2) in the kernel, then a read/write loop with a
/// fixed buffer, each step tried only when the previous one is not supported for these files.
/// macOS: clonefile(2) (which refuses an existing destination), else fcopyfile(3) with
/// COPYFILE_DATA into a destination opened with O_CREAT | O_EXCL, then fchmod.
/// On failure the destination may remain, partly written: the caller removes it.
std::error_code copy_file(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

/// Renames `from` to `to` only if nothing is named `to`, atomically: `errc::file_exists` when
/// `to` is taken, which is then left untouched. Linux: renameat2 with RENAME_NOREPLACE; when
/// the file system does not support that flag (EINVAL, ENOSYS), link(2) then unlink(2) of
/// `from` (link refuses an existing name). macOS: renamex_np with RENAME_EXCL. Meant for
/// regular files.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace parlivo::sys
