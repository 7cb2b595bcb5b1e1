#include "core/export/export_conversation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/system.hpp"
#include "core/export/media.hpp"
#include "core/export/partial_archive.hpp"
#include "core/export/transcript.hpp"
#include "core/export/zip_archive.hpp"
#include "core/store/database.hpp"
#include "core/store/message_history.hpp"

namespace parlivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view export_root_prefix = "Parlivo — ";
constexpr std::string_view archive_extension = ".zip";
// What POSIX guarantees at least, and what the usual volumes allow, for one name.
constexpr std::size_t default_name_max = 255;

using Failure = std::unexpected<ExportError>;

bool is_folder(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

/// Reads the conversation; a cancel stops the reading, a wait for a locked database included.
std::expected<std::vector<ChatMessage>, ExportError> read_conversation(
    const ExportRequest& request, const ExportObserver* observer) {
  // Declared before the connection, which holds it until it closes.
  const std::function<bool()> cancelled = [observer] {
    return observer != nullptr && observer->cancel_requested();
  };
  // The connection closes when this function returns, before anything is written.
  const auto db = store::open_messages_database(store::messages_database_path());
  if (!db) return Failure(ExportError::conversation_unreadable);
  store::stop_when(*db, cancelled);
  const auto filter =
      store::column_exists(*db, store::ProbedTable::message, "associated_message_type");
  if (!filter) {
    return Failure(cancelled() ? ExportError::cancelled : ExportError::conversation_unreadable);
  }
  auto messages = store::read_messages(*db, request.conversation_id, request.self_name, *filter);
  if (!messages) {
    return Failure(cancelled() ? ExportError::cancelled : ExportError::conversation_unreadable);
  }
  return std::move(*messages);
}

/// The archive's top folder, "Parlivo — <name>", shortened on a character boundary so that it
/// fits with ".zip" in one name of the output folder's file system; the numbered names of the
/// archive are shortened to that limit too.
struct ArchiveNames {
  std::string root;
  std::size_t name_limit;
};

ArchiveNames archive_names(const fs::path& output, std::string_view conversation_name) {
  const long reported = ::pathconf(output.c_str(), _PC_NAME_MAX);
  const std::size_t limit = reported > 0 ? static_cast<std::size_t>(reported) : default_name_max;
  const std::string root =
      std::string(export_root_prefix) + sanitize_file_name(conversation_name);
  return {std::string(cut_file_name(root, limit - archive_extension.size())), limit};
}

/// Gives the finished archive the first free name among "Parlivo — N.zip", "… (2).zip", …
/// The rename itself refuses a taken name, so a file that appears meanwhile is never replaced:
/// the next number is tried instead.
std::expected<std::string, std::error_code> claim_archive_name(const fs::path& archive,
                                                               const fs::path& output,
                                                               const std::string& wished,
                                                               std::size_t limit) {
  for (unsigned long n = 1;; ++n) {
    std::string name = numbered_file_name(wished, n, limit);
    const fs::path candidate = output / name;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0) continue;
    const std::error_code error = sys::rename_no_replace(archive, candidate);
    if (!error) return name;
    if (error != std::errc::file_exists) return std::unexpected(error);
  }
}

std::string joined_path(const std::string& folder, const std::string& name) {
  if (folder.ends_with('/')) return folder + name;
  return folder + "/" + name;
}

ExportError archive_failure(std::error_code error) {
  return error == std::errc::operation_canceled ? ExportError::cancelled
                                                : ExportError::archive_not_created;
}

bool has_any_transcript_entry(const std::vector<ChatMessage>& messages) {
  for (const auto& message : messages) {
    if (has_transcript_entry(message)) return true;
  }
  return false;
}

}  // namespace

std::expected<ExportResult, ExportError> export_conversation(const ExportRequest& request,
                                                             ExportObserver* observer,
                                                             const SenderNaming& name_senders) {
  const auto cancelled = [observer] { return observer && observer->cancel_requested(); };
  if (observer) observer->on_progress({ExportPhase::reading, 0, 0});

  auto messages = read_conversation(request, observer);
  if (!messages) return Failure(messages.error());
  if (messages->empty()) return Failure(ExportError::no_messages);
  if (name_senders) name_senders(*messages);
  if (cancelled()) return Failure(ExportError::cancelled);

  const fs::path output(request.output_directory);
  if (!is_folder(output)) return Failure(ExportError::archive_not_created);

  const auto media = collect_media(*messages, observer);
  if (!media) return Failure(archive_failure(media.error()));
  if (!has_any_transcript_entry(*messages)) return Failure(ExportError::nothing_available);

  const std::string transcript = build_transcript(*messages);
  if (cancelled()) return Failure(ExportError::cancelled);

  // Nothing is written before this point. From here the only file on disk until the end is the
  // locked partial archive, which every failure removes.
  remove_abandoned_partial_archives(output);
  auto partial = PartialArchive::create(output);
  if (!partial) return Failure(ExportError::archive_not_created);
  const auto [root, name_limit] = archive_names(output, request.conversation_name);
  const ArchiveContents contents{root, transcript, media->files};
  if (const auto error = write_export_archive(partial->fd(), contents, observer)) {
    return Failure(archive_failure(error));
  }
  if (sys::flush_to_stable_storage(partial->fd())) {
    return Failure(ExportError::archive_not_created);
  }
  if (cancelled()) return Failure(ExportError::cancelled);

  const auto name = claim_archive_name(partial->path(), output,
                                       root + std::string(archive_extension), name_limit);
  if (!name) return Failure(ExportError::archive_not_created);
  partial->release();
  if (sys::flush_folder_entries(output)) {
    // The name may not survive a power cut: take the archive back rather than claim success.
    ::unlink((output / *name).c_str());
    return Failure(ExportError::archive_not_created);
  }
  return ExportResult{joined_path(request.output_directory, *name), media->missing};
}

}  // namespace parlivo
