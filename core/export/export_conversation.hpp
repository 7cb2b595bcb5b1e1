#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/export/export_observer.hpp"
#include "core/export/export_period.hpp"
#include "core/export/media_collection.hpp"
#include "core/export/messages_folder.hpp"

namespace parlivo::exports {

/// The four texts of the export command, taken as the page sends them.
struct ExportRequest {
  std::string conversation_id;    ///< the chat's ROWID in decimal, bound as text
  std::string conversation_name;  ///< names the exported folder and the archive only
  std::string self_name;          ///< the sender written for the user's own messages
  std::string output_directory;   ///< an existing folder that receives the archive
  /// Turn HEIF photos into JPEG (PNG with transparency) and Opus voice messages into Ogg, so
  /// that any device opens them.
  bool convert_media = false;
  /// The messages written, with their media (named as if they were the whole conversation).
  ExportPeriod period{};
  /// Where the conversation is read: the Mac's own database and Messages folder when absent.
  std::shared_ptr<const MessagesSource> source{};
};

/// Why an export ended without an archive.
enum class ExportError {
  conversation_unreadable,  ///< the database could not be opened, probed or read
  no_messages,              ///< the conversation has no message at all
  nothing_available,        ///< no text and no attachment file present on this machine
  folder_not_writable,      ///< the output folder takes no new file (read-only, refused)
  not_enough_space,         ///< the output folder's volume has no room for the archive
  archive_not_created,      ///< the output folder or the archive failed otherwise
  cancelled,                ///< the observer asked to stop
  period_empty,             ///< a period of days that holds no message
  nothing_new,              ///< no message added since the last export
};

struct ExportResult {
  /// The output folder joined with the archive's name ("/" added only when missing).
  std::string archive_path;
  /// Attachments with a stored path whose file is not on this machine.
  std::size_t missing_attachments = 0;
  /// Attachments whose file is there but could not be read: left out, the rest exported.
  std::size_t unreadable_attachments = 0;
};

/// What an export asks of the output folder before it writes anything there. The system's
/// answers (output_folder_checks()) serve everywhere but in tests, which can neither fill a
/// disk nor take write access from root.
struct OutputFolderChecks {
  /// Whether new files can be made in the open folder.
  std::function<bool(int folder_fd)> takes_new_files;
  /// The bytes this user may still write on the open folder's volume; nothing when unknown.
  std::function<std::optional<std::uint64_t>(int folder_fd)> available_bytes;
};

/// The system's answers: write and search permission for this process's user on a volume that
/// is not mounted read-only, and sys::available_bytes.
OutputFolderChecks output_folder_checks();

/// The room an archive of `media` and a transcript of `transcript_bytes` may take at most in
/// its folder: each file at the size its conversion may reach, the transcript uncompressed, the
/// archive's own records, and a margin for what else the volume writes meanwhile.
std::uint64_t archive_room_needed(const std::vector<MediaFile>& media,
                                  std::uint64_t transcript_bytes);

/// Gives the senders of the messages just read the names they are written by (contact names),
/// before anything is written. It may change senders and nothing else.
using SenderNaming = std::function<void(std::vector<ChatMessage>& messages)>;

/// Exports one conversation as "Parlivo — <name>.zip" in the output folder: reads the messages,
/// finds the attachment files still on this machine, then writes the archive (one top folder
/// "Parlivo — <name>/" with `_chat.txt` and `Médias/`) in a single pass from the sources under a
/// hidden temporary name, flushes it to stable storage, and gives it the first free name without
/// ever replacing a file (a plainer name when the folder's file system refuses that one). An
/// attachment that cannot be read is left out and counted; the rest is exported. On failure the
/// output folder is left as it was found, an allocation failure (std::bad_alloc, or
/// std::length_error from a value too long) included: it ends the export as archive_not_created.
/// `name_senders`, when given, names the senders once the messages are read. Before anything
/// is written, the folder must take new files (else folder_not_writable) and have the room of
/// archive_room_needed (else not_enough_space, the two figures told to `observer` first), as
/// `checks` find them. A successful export whose period reaches the end remembers how far it
/// read each chat (remember_export); any other outcome leaves what was remembered as it was.
std::expected<ExportResult, ExportError> export_conversation(
    const ExportRequest& request, ExportObserver* observer = nullptr,
    const SenderNaming& name_senders = {},
    const OutputFolderChecks& checks = output_folder_checks());

/// How a group of archives is made durable: the system's calls everywhere but in tests, which
/// check what is on disk at each of them.
struct GroupDurability {
  /// Forces the open files, all in the open folder, to stable storage.
  std::function<std::error_code(std::span<const int> file_fds, int folder_fd)> flush_files;
  /// Makes the folder's new names durable.
  std::function<std::error_code(int folder_fd)> flush_folder_entries;
};

/// sys::flush_files_together and sys::flush_folder_entries.
GroupDurability system_group_durability();

struct GroupState;

/// The exports of several conversations into one folder, one after another, made durable
/// together: each archive written is kept under its hidden partial name until its group is
/// flushed, then all of the group's files are forced to stable storage at once, each takes its
/// final name as export_conversation gives it (same rule, never replacing a file), and the
/// folder's entries are flushed once. So a final name always holds a whole, flushed archive,
/// and what a crash leaves is only partial archives, which the next export tidies up. Each
/// export's outcome is told to `on_outcome`, in the order of the exports, once it is final: a
/// failure waits for the archives before it, so that the order holds.
class ArchiveGroup {
 public:
  using Outcome = std::expected<ExportResult, ExportError>;
  using OutcomeSink = std::function<void(std::size_t position, const Outcome& outcome)>;

  /// Opens `output_directory` once for every export; nothing when it cannot be opened.
  static std::optional<ArchiveGroup> open(const std::string& output_directory,
                                          OutcomeSink on_outcome,
                                          GroupDurability durability = system_group_durability());

  ArchiveGroup(ArchiveGroup&&) noexcept;
  ArchiveGroup& operator=(ArchiveGroup&&) = delete;
  ~ArchiveGroup();

  /// Exports the conversation at `position` of the batch as export_conversation does, into the
  /// group's folder (the request's own folder is not looked at); its archive joins the group.
  /// The group is flushed when it has become large or old enough, and after a failure that
  /// is not a conversation with nothing to export.
  void add(std::size_t position, const ExportRequest& request, ExportObserver* observer = nullptr,
           const SenderNaming& name_senders = {},
           const OutputFolderChecks& checks = output_folder_checks());

  /// Makes every archive of the group durable and named, and tells every outcome still held.
  /// For the end of the batch and a cancel: the archives already written stay.
  void flush();

 private:
  explicit ArchiveGroup(std::unique_ptr<GroupState> state);
  std::unique_ptr<GroupState> state_;
};

}  // namespace parlivo::exports
