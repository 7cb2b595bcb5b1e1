#include "core/export/export_conversation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/file_descriptor.hpp"
#include "core/common/system.hpp"
#include "core/export/media.hpp"
#include "core/export/partial_archive.hpp"
#include "core/export/period_reading.hpp"
#include "core/export/transcript.hpp"
#include "core/export/zip_archive.hpp"

namespace parlivo {

namespace {

constexpr std::string_view export_root_prefix = "Parlivo — ";
constexpr std::string_view archive_extension = ".zip";
// What POSIX guarantees at least, and what the usual volumes allow, for one name.
constexpr std::size_t default_name_max = 255;

using Failure = std::unexpected<ExportError>;

/// The archive's top folder, "Parlivo — <name>", shortened on a character boundary so that it
/// fits with ".zip" in one name of the output folder's file system; the numbered names of the
/// archive are shortened to that limit too.
struct ArchiveNames {
  std::string root;
  std::size_t name_limit;
};

ArchiveNames archive_names(int folder_fd, std::string_view conversation_name) {
  const long reported = ::fpathconf(folder_fd, _PC_NAME_MAX);
  const std::size_t limit = reported > 0 ? static_cast<std::size_t>(reported) : default_name_max;
  const std::string root = sanitize_prefixed_file_name(export_root_prefix, conversation_name);
  return {cut_portable_name(root, limit - archive_extension.size()), limit};
}

/// The plainest form of the archive's name, for a file system that refuses even the sanitised
/// one (a stricter character set, a shorter limit than it reports).
std::string plain_archive_name(std::string_view root) {
  constexpr std::size_t plain_stem_limit = 80;
  return plain_file_name(root, plain_stem_limit) + std::string(archive_extension);
}

// How a file system says it will not take a name at all, whatever else is in the folder.
bool name_refused(const std::error_code& error) {
  return error == std::errc::invalid_argument || error == std::errc::illegal_byte_sequence ||
         error == std::errc::filename_too_long;
}

/// Gives the finished archive, `partial` in the open folder, the first free name among
/// "wished", "… (2)", … The rename itself refuses a taken name, so a file that appears
/// meanwhile is never replaced: the next number is tried instead.
std::expected<std::string, std::error_code> claim_archive_name(const std::string& partial,
                                                               int folder_fd,
                                                               const std::string& wished,
                                                               std::size_t limit) {
  for (unsigned long n = 1;; ++n) {
    std::string name = numbered_file_name(wished, n, limit);
    struct stat status {};
    if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const std::error_code error = sys::rename_no_replace(folder_fd, partial, name);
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

/// Why a period read no message at all.
ExportError nothing_read(const ExportPeriod& period) {
  switch (period.kind) {
    case ExportPeriod::Kind::days:
      return ExportError::period_empty;
    case ExportPeriod::Kind::since_last_export:
      return ExportError::nothing_new;
    case ExportPeriod::Kind::whole_history:
      break;
  }
  return ExportError::no_messages;
}

/// The instant of the last message the transcript holds (the messages are in order of date).
std::int64_t last_written_date(const std::vector<ChatMessage>& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (has_transcript_entry(*message)) return message->date.unix_seconds;
  }
  return 0;
}

/// The export itself; an allocation failure leaves it as an exception.
std::expected<ExportResult, ExportError> export_or_throw(const ExportRequest& request,
                                                         ExportObserver* observer,
                                                         const SenderNaming& name_senders) {
  const auto cancelled = [observer] { return observer && observer->cancel_requested(); };
  if (observer) observer->on_progress({ExportPhase::reading, 0, 0});

  // Declared before the reading's connection, which holds it until it closes.
  const std::function<bool()> stop_reading = cancelled;
  auto reading = read_conversation_period(request.conversation_id, request.self_name,
                                          request.period, stop_reading);
  if (!reading) return Failure(reading.error());
  std::vector<ChatMessage>* const messages = &reading->messages;
  if (messages->empty()) return Failure(nothing_read(request.period));
  if (name_senders) name_senders(*messages);
  if (cancelled()) return Failure(ExportError::cancelled);

  // Opened once: every name below is made, changed and removed in this folder, even if it is
  // moved or its path relinked during the export.
  const FileDescriptor output{
      ::open(request.output_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!output) return Failure(ExportError::archive_not_created);

  auto media = collect_media(*messages, observer, request.convert_media);
  if (!media) return Failure(archive_failure(media.error()));
  if (!has_any_transcript_entry(*messages)) return Failure(ExportError::nothing_available);

  std::string transcript = build_transcript(*messages);
  if (cancelled()) return Failure(ExportError::cancelled);

  // Nothing is written before this point. From here the only file on disk until the end is the
  // locked partial archive, which every failure removes.
  remove_abandoned_partial_archives(output.get());
  auto partial = PartialArchive::create(output.get());
  if (!partial) return Failure(ExportError::archive_not_created);
  const auto [root, name_limit] = archive_names(output.get(), request.conversation_name);
  std::size_t unreadable = media->unreadable;
  // An attachment that fails only now (it became unreadable, or changed, since it was found) is
  // left out like one found unreadable, and the archive written again without it.
  while (true) {
    const ArchiveContents contents{root, transcript, *media};
    const auto written = write_export_archive(partial->fd(), contents, observer);
    if (written) break;
    if (written.error().unreadable == nullptr) {
      return Failure(archive_failure(written.error().error));
    }
    unreadable += leave_out(*messages, *media, *written.error().unreadable);
    if (!has_any_transcript_entry(*messages)) return Failure(ExportError::nothing_available);
    transcript = build_transcript(*messages);
  }
  if (sys::flush_to_stable_storage(partial->fd())) {
    return Failure(ExportError::archive_not_created);
  }
  if (cancelled()) return Failure(ExportError::cancelled);

  auto name = claim_archive_name(partial->name(), output.get(),
                                 root + std::string(archive_extension), name_limit);
  if (!name && name_refused(name.error())) {
    name = claim_archive_name(partial->name(), output.get(), plain_archive_name(root), name_limit);
  }
  if (!name) return Failure(ExportError::archive_not_created);
  partial->release();
  // The archive has its name: a failure before the answer is made takes it back.
  try {
    if (sys::flush_folder_entries(output.get())) {
      // The name may not survive a power cut: take the archive back rather than claim success.
      ::unlinkat(output.get(), name->c_str(), 0);
      return Failure(ExportError::archive_not_created);
    }
    ExportResult result{joined_path(request.output_directory, *name), media->missing, unreadable};
    // Last, since nothing may fail once the export is remembered. The archive stands whether or
    // not it is: a next "since the last export" then starts from the export before.
    if (request.period.reaches_the_end()) {
      remember_export(*reading, static_cast<std::int64_t>(std::time(nullptr)),
                      last_written_date(*messages));
    }
    return result;
  } catch (...) {
    ::unlinkat(output.get(), name->c_str(), 0);
    throw;
  }
}

}  // namespace

std::expected<ExportResult, ExportError> export_conversation(const ExportRequest& request,
                                                             ExportObserver* observer,
                                                             const SenderNaming& name_senders) {
  // A conversation too large for the memory left, or a value too long for a string, fails this
  // export alone: the way out has already undone all it made, the partial archive included.
  try {
    return export_or_throw(request, observer, name_senders);
  } catch (const std::bad_alloc&) {
    return Failure(ExportError::archive_not_created);
  } catch (const std::length_error&) {
    return Failure(ExportError::archive_not_created);
  }
}

}  // namespace parlivo
