#include "core/export/export_conversation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/file_descriptor.hpp"
#include "core/common/system.hpp"
#include "core/export/media.hpp"
#include "core/export/transcript.hpp"
#include "core/export/zip_archive.hpp"
#include "core/store/database.hpp"
#include "core/store/message_history.hpp"

namespace parlivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view export_root_prefix = "Parlivo — ";
constexpr std::string_view transcript_name = "_chat.txt";
constexpr std::string_view transcript_temporary_name = ".marvek-parlivo.tmp";

using Failure = std::unexpected<ExportError>;

/// Removes a path (a folder with all its content) when the export leaves its scope, unless
/// released: every way out of the export, failures included, takes its leftovers with it.
class RemovedOnExit {
 public:
  explicit RemovedOnExit(fs::path path) : path_(std::move(path)) {}
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;
  ~RemovedOnExit() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

bool is_folder(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::expected<std::vector<ChatMessage>, ExportError> read_conversation(
    const ExportRequest& request) {
  // The connection closes when this function returns, before anything is written.
  const auto db = store::open_messages_database(store::messages_database_path());
  if (!db) return Failure(ExportError::conversation_unreadable);
  const auto filter =
      store::column_exists(*db, store::ProbedTable::message, "associated_message_type");
  if (!filter) return Failure(ExportError::conversation_unreadable);
  auto messages = store::read_messages(*db, request.conversation_id, request.self_name, *filter);
  if (!messages) return Failure(ExportError::conversation_unreadable);
  return std::move(*messages);
}

/// `_chat.txt`, durable before it takes its name: a temporary file, every byte written, flushed
/// to stable storage, then renamed.
std::error_code write_transcript(const fs::path& export_root, std::string_view transcript) {
  const fs::path temporary = export_root / transcript_temporary_name;
  FileDescriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (!file) return {errno, std::generic_category()};
  while (!transcript.empty()) {
    const ssize_t written = ::write(file.get(), transcript.data(), transcript.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    if (written == 0) return std::make_error_code(std::errc::io_error);
    transcript.remove_prefix(static_cast<std::size_t>(written));
  }
  if (const auto error = sys::flush_to_stable_storage(file.get())) return error;
  if (::rename(temporary.c_str(), (export_root / transcript_name).c_str()) != 0) {
    return {errno, std::generic_category()};
  }
  return file.close();
}

std::error_code flush_file(const fs::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!file) return {errno, std::generic_category()};
  if (const auto error = sys::flush_to_stable_storage(file.get())) return error;
  return file.close();
}

/// Gives the finished archive the first free name among "Parlivo — N.zip", "… (2).zip", …
/// The rename itself refuses a taken name, so a file that appears meanwhile is never replaced:
/// the next number is tried instead.
std::expected<std::string, std::error_code> claim_archive_name(const fs::path& archive,
                                                               const fs::path& output,
                                                               const std::string& wished) {
  for (unsigned long n = 1;; ++n) {
    std::string name = numbered_file_name(wished, n);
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

}  // namespace

std::expected<ExportResult, ExportError> export_conversation(const ExportRequest& request,
                                                             ExportObserver* observer,
                                                             const SenderNaming& name_senders) {
  const auto cancelled = [observer] { return observer && observer->cancel_requested(); };
  if (observer) observer->on_progress({ExportPhase::reading, 0, 0});

  auto messages = read_conversation(request);
  if (!messages) return Failure(messages.error());
  if (messages->empty()) return Failure(ExportError::no_messages);
  if (name_senders) name_senders(*messages);
  if (cancelled()) return Failure(ExportError::cancelled);

  const fs::path output(request.output_directory);
  if (!is_folder(output)) return Failure(ExportError::archive_not_created);

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Failure(ExportError::archive_not_created);
  const std::string stamp =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());

  const fs::path staging = output / (".parlivo-staging-" + stamp);
  if (::mkdir(staging.c_str(), 0777) != 0) return Failure(ExportError::archive_not_created);
  const RemovedOnExit staging_cleanup(staging);
  if (!is_folder(staging)) return Failure(ExportError::archive_not_created);

  const std::string export_name =
      std::string(export_root_prefix) + sanitize_file_name(request.conversation_name);
  const fs::path export_root = staging / export_name;
  const fs::path media = export_root / media_folder_name;
  std::error_code error;
  fs::create_directories(media, error);
  if (error) return Failure(ExportError::archive_not_created);

  const auto collected = collect_media(*messages, media, observer);
  if (!collected) return Failure(archive_failure(collected.error()));

  bool has_entry = false;
  for (const auto& message : *messages) {
    if (has_transcript_entry(message)) {
      has_entry = true;
      break;
    }
  }
  if (!has_entry) return Failure(ExportError::nothing_available);

  const std::string transcript = build_transcript(*messages);
  if (!is_folder(export_root) || write_transcript(export_root, transcript)) {
    return Failure(ExportError::archive_not_created);
  }
  if (cancelled()) return Failure(ExportError::cancelled);

  // Written under a hidden name of fixed length, so that a half-written archive never carries
  // the final name and a long title still leaves room for the temporary one.
  const fs::path partial = output / (".parlivo-archive-" + stamp + ".partial");
  RemovedOnExit partial_cleanup(partial);
  if ((error = write_export_archive(export_root, partial, observer))) {
    return Failure(archive_failure(error));
  }
  if (flush_file(partial)) return Failure(ExportError::archive_not_created);
  if (cancelled()) return Failure(ExportError::cancelled);

  const auto name = claim_archive_name(partial, output, sanitize_file_name(export_name + ".zip"));
  if (!name) return Failure(ExportError::archive_not_created);
  partial_cleanup.release();
  if (sys::flush_folder_entries(output)) {
    // The name may not survive a power cut: take the archive back rather than claim success.
    std::error_code ignored;
    fs::remove(output / *name, ignored);
    return Failure(ExportError::archive_not_created);
  }
  return ExportResult{joined_path(request.output_directory, *name), collected->missing};
}

}  // namespace parlivo
