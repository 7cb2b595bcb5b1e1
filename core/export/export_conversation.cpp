#include "core/export/export_conversation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/file_descriptor.hpp"
#include "core/common/system.hpp"
#include "core/export/conversion_queue.hpp"
#include "core/export/export_archive.hpp"
#include "core/export/file_names.hpp"
#include "core/export/media_collection.hpp"
#include "core/export/messages_folder.hpp"
#include "core/export/partial_archive.hpp"
#include "core/export/period_reading.hpp"
#include "core/export/transcript.hpp"

namespace parlivo::exports {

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
    struct stat status{};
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

// How a folder says it takes no new file, whatever the file.
bool write_refused(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::read_only_file_system;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t factor) {
  return a > UINT64_MAX / factor ? UINT64_MAX : a * factor;
}

/// How many times its source's size a file may take once converted: a JPEG at the quality kept
/// weighs up to about three HEIF photos, a PNG far more; an Ogg or MPEG-4 voice message about
/// its packets. A movie keeps its size, but its remuxed copy waits in the folder beside the
/// archive until it is written into it.
std::uint64_t conversion_growth(media::MediaConversion conversion) {
  switch (conversion) {
    case media::MediaConversion::none:
      return 1;
    case media::MediaConversion::photo_to_jpeg:
      return 3;
    case media::MediaConversion::photo_to_png:
      return 10;
    case media::MediaConversion::voice_to_opus:
    case media::MediaConversion::voice_to_m4a:
    case media::MediaConversion::video_to_mp4:
      return 2;
  }
  return 10;
}

bool has_any_transcript_entry(const std::vector<ChatMessage>& messages) {
  for (const auto& message : messages) {
    if (has_transcript_entry(message)) return true;
  }
  return false;
}

// How many times the archive is written at most: once, once more without the sources found
// failing after a failure, and once more should one fail between that look and its writing.
constexpr int max_archive_passes = 3;

/// Whether the file collected as `file` still reads whole, as the archive would read it;
/// `buffer` takes its bytes. Only a cancel asked meanwhile ends the look.
std::expected<bool, ExportError> reads_whole(const MediaFile& file, const MessagesFolder& sources,
                                             std::vector<char>& buffer,
                                             const ExportObserver* observer) {
  const auto fd = open_collected_file(file, sources);
  if (!fd) return false;
  for (std::uint64_t left = file.size; left > 0;) {
    if (observer && observer->cancel_requested()) return Failure(ExportError::cancelled);
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t read = ::read(fd->get(), buffer.data(), wanted);
    if (read < 0 && errno == EINTR) continue;
    // Cut short: the archive's entry would be incomplete.
    if (read <= 0) return false;
    left -= static_cast<std::uint64_t>(read);
  }
  return true;
}

/// After a write of the archive failed on the source of `failed`: that file and every one after
/// it in the archive's order whose source no longer reads whole, each read once.
std::expected<std::vector<const MediaFile*>, ExportError> failing_sources(
    const MediaSummary& media, const MediaFile& failed, const ExportObserver* observer) {
  std::vector<const MediaFile*> failing{&failed};
  std::vector<char> buffer(1 << 20);
  for (auto file = media.files.begin() + (&failed - media.files.data()) + 1;
       file != media.files.end(); ++file) {
    const auto readable = reads_whole(*file, *media.sources, buffer, observer);
    if (!readable) return std::unexpected(readable.error());
    if (!*readable) failing.push_back(&*file);
  }
  return failing;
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

/// An archive written whole under its partial name, not yet flushed nor named.
struct WrittenArchive {
  /// The output folder, when the export opened it for itself; declared before the partial
  /// archive, which is removed relative to it.
  FileDescriptor own_folder;
  int folder_fd = -1;
  PartialArchive partial;
  std::string root;
  std::size_t name_limit = 0;
  std::string output_directory;
  std::size_t missing = 0;
  std::size_t unreadable = 0;
  /// What the export remembers once its archive is named, for a period that reaches the end:
  /// the reading's tips (its messages dropped) and the date of its last written message.
  std::optional<PeriodReading> remembered;
  std::int64_t through = 0;
};

/// Gives the written archive its first free name; the error of the rename that failed for good.
std::expected<std::string, std::error_code> claim_final_name(WrittenArchive& written) {
  auto name = claim_archive_name(written.partial.name(), written.folder_fd,
                                 written.root + std::string(archive_extension), written.name_limit);
  if (!name && name_refused(name.error())) {
    name = claim_archive_name(written.partial.name(), written.folder_fd,
                              plain_archive_name(written.root), written.name_limit);
  }
  if (name) written.partial.release();
  return name;
}

ExportResult named_result(const WrittenArchive& written, const std::string& name) {
  return {joined_path(written.output_directory, name), written.missing, written.unreadable};
}

/// Remembers the exports of archives that have their names. Last, since nothing may fail once
/// an export is remembered: the archive stands whether or not it is, and a next "since the last
/// export" then starts from the export before.
void remember_named(std::span<const FinishedReading> finished) {
  if (!finished.empty()) remember_exports(finished, static_cast<std::int64_t>(std::time(nullptr)));
}

/// The export up to its archive written; an allocation failure leaves it as an exception.
/// `shared_folder_fd`, when not -1, is the output folder opened once for several exports;
/// `shared_sources`, when not null, the request's Messages folder opened once for them.
std::expected<WrittenArchive, ExportError> write_or_throw(
    const ExportRequest& request, ExportObserver* observer, const SenderNaming& name_senders,
    const OutputFolderChecks& checks, int shared_folder_fd,
    std::shared_ptr<const MessagesFolder> shared_sources = nullptr) {
  const auto cancelled = [observer] { return observer && observer->cancel_requested(); };
  if (observer) observer->on_progress({ExportPhase::reading, 0, 0});

  // Declared before the reading's connection, which holds it until it closes.
  const std::function<bool()> stop_reading = cancelled;
  auto reading =
      read_conversation_period(request.conversation_id, request.self_name, request.period,
                               stop_reading, PeriodContent::messages, {}, request.source.get());
  if (!reading) return Failure(reading.error());
  std::vector<ChatMessage>* const messages = &reading->messages;
  if (messages->empty()) return Failure(nothing_read(request.period));
  if (name_senders) name_senders(*messages);
  if (cancelled()) return Failure(ExportError::cancelled);

  // Opened once: every name below is made, changed and removed in this folder, even if it is
  // moved or its path relinked during the export.
  FileDescriptor own_folder;
  if (shared_folder_fd < 0) {
    own_folder = FileDescriptor{
        ::open(request.output_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!own_folder) return Failure(ExportError::archive_not_created);
  }
  const int folder_fd = shared_folder_fd < 0 ? own_folder.get() : shared_folder_fd;
  // Said before the media are looked for, which may take a while on a large conversation.
  if (checks.takes_new_files && !checks.takes_new_files(folder_fd)) {
    return Failure(ExportError::folder_not_writable);
  }

  auto media = collect_media(*messages, observer, request.convert_media, request.source.get(),
                             std::move(shared_sources));
  if (!media) return Failure(archive_failure(media.error()));
  if (!has_any_transcript_entry(*messages)) return Failure(ExportError::nothing_available);

  std::string transcript = build_transcript(*messages);
  if (cancelled()) return Failure(ExportError::cancelled);

  // Nothing is written before this point. From here the only file on disk until the end is the
  // locked partial archive, which every failure removes.
  remove_abandoned_partial_archives_once(folder_fd);
  // Told now rather than when the volume fills up, after minutes of writing.
  if (checks.available_bytes) {
    const std::uint64_t needed = archive_room_needed(media->files, transcript.size());
    const auto available = checks.available_bytes(folder_fd);
    if (available && *available < needed) {
      if (observer) observer->on_not_enough_space(needed, *available);
      return Failure(ExportError::not_enough_space);
    }
  }
  auto partial = PartialArchive::create(folder_fd);
  if (!partial) {
    // A folder whose permission says yes may still refuse (a protected folder on the Mac).
    return Failure(write_refused(partial.error()) ? ExportError::folder_not_writable
                                                  : ExportError::archive_not_created);
  }
  const auto [root, name_limit] = archive_names(folder_fd, request.conversation_name);
  std::size_t unreadable = media->unreadable;
  // An attachment that fails only now (it became unreadable, or changed, since it was found) is
  // left out like one found unreadable, together with every other one still to be written that
  // fails too, and the archive written again without them: a few writes at most, however many
  // attachments fail.
  for (int pass = 1;;) {
    const ArchiveContents contents{root, transcript, *media, folder_fd};
    const auto written = write_export_archive(partial->fd(), contents, observer);
    if (written) break;
    // A photo, voice message or movie that does not convert after all keeps its own name and
    // contents, which the transcript names: both are written again. Such a write goes on to the
    // archive's end, or to a source that fails to be read, so it is not counted among those
    // that leave files out.
    if (!written.error().unconverted.empty()) {
      copy_as_they_are(*messages, *media, written.error().unconverted);
      transcript = build_transcript(*messages);
      continue;
    }
    if (written.error().unreadable == nullptr || pass == max_archive_passes) {
      return Failure(archive_failure(written.error().error));
    }
    ++pass;
    const auto failing = failing_sources(*media, *written.error().unreadable, observer);
    if (!failing) return Failure(failing.error());
    unreadable += leave_out(*messages, *media, *failing);
    if (!has_any_transcript_entry(*messages)) return Failure(ExportError::nothing_available);
    transcript = build_transcript(*messages);
  }
  WrittenArchive written{
      std::move(own_folder),    folder_fd,      std::move(*partial), root,         name_limit,
      request.output_directory, media->missing, unreadable,          std::nullopt, 0};
  if (request.period.reaches_the_end()) {
    written.through = last_written_date(*messages);
    reading->messages = {};
    written.remembered = std::move(*reading);
  }
  return written;
}

/// One export alone: its archive flushed, named and its name made durable.
std::expected<ExportResult, ExportError> export_or_throw(const ExportRequest& request,
                                                         ExportObserver* observer,
                                                         const SenderNaming& name_senders,
                                                         const OutputFolderChecks& checks) {
  auto written = write_or_throw(request, observer, name_senders, checks, -1);
  if (!written) return Failure(written.error());
  if (sys::flush_to_stable_storage(written->partial.fd())) {
    return Failure(ExportError::archive_not_created);
  }
  if (observer && observer->cancel_requested()) return Failure(ExportError::cancelled);
  const auto name = claim_final_name(*written);
  if (!name) return Failure(ExportError::archive_not_created);
  // The archive has its name: a failure before the answer is made takes it back.
  try {
    if (sys::flush_folder_entries(written->folder_fd)) {
      // The name may not survive a power cut: take the archive back rather than claim success.
      ::unlinkat(written->folder_fd, name->c_str(), 0);
      return Failure(ExportError::archive_not_created);
    }
    ExportResult result = named_result(*written, *name);
    if (written->remembered) {
      const FinishedReading finished[] = {{&*written->remembered, written->through}};
      remember_named(finished);
    }
    return result;
  } catch (...) {
    ::unlinkat(written->folder_fd, name->c_str(), 0);
    throw;
  }
}

}  // namespace

OutputFolderChecks output_folder_checks() {
  return {
      // For this process's own user, as the files will be made; a volume mounted read-only
      // refuses too.
      .takes_new_files =
          [](int folder_fd) { return ::faccessat(folder_fd, ".", W_OK | X_OK, AT_EACCESS) == 0; },
      .available_bytes = [](int folder_fd) { return sys::available_bytes(folder_fd); },
  };
}

std::uint64_t archive_room_needed(const std::vector<MediaFile>& media,
                                  std::uint64_t transcript_bytes) {
  // An entry's local and central records with its name twice (the top folder's name and the
  // file's, up to a volume's limit each), Zip64 fields included.
  constexpr std::uint64_t entry_records = 1024;
  // Room left for the volume's own bookkeeping and for what other programs write meanwhile;
  // small enough that an archive still fits a volume that holds little more than it.
  constexpr std::uint64_t margin_floor = 64ull << 10;
  constexpr std::uint64_t margin_share = 20;  // 5 %
  // The transcript, the top folder and the media folder.
  std::uint64_t needed = saturating_sum(transcript_bytes, 3 * entry_records);
  for (const MediaFile& file : media) {
    needed =
        saturating_sum(needed, saturating_product(file.size, conversion_growth(file.conversion)));
    needed = saturating_sum(needed, entry_records);
  }
  return saturating_sum(needed, std::max(needed / margin_share, margin_floor));
}

std::expected<ExportResult, ExportError> export_conversation(const ExportRequest& request,
                                                             ExportObserver* observer,
                                                             const SenderNaming& name_senders,
                                                             const OutputFolderChecks& checks) {
  // A conversation too large for the memory left, or a value too long for a string, fails this
  // export alone: the way out has already undone all it made, the partial archive included.
  try {
    return export_or_throw(request, observer, name_senders, checks);
  } catch (const std::bad_alloc&) {
    return Failure(ExportError::archive_not_created);
  } catch (const std::length_error&) {
    return Failure(ExportError::archive_not_created);
  }
}

GroupDurability system_group_durability() {
  return {
      .flush_files = [](std::span<const int> file_fds,
                        int folder_fd) { return sys::flush_files_together(file_fds, folder_fd); },
      .flush_folder_entries = [](int folder_fd) { return sys::flush_folder_entries(folder_fd); }};
}

namespace {

// A group is flushed once it holds this many archives, or once its first is this old: few
// enough open files and little enough time that the user sees them come, many enough that the
// drive's cache is flushed for many at once.
constexpr std::size_t group_archive_limit = 64;
constexpr auto group_age_limit = std::chrono::milliseconds(500);

// An outcome that says nothing of the folder: the exports after it go on in the same group.
bool says_nothing_of_the_folder(ExportError error) {
  switch (error) {
    case ExportError::no_messages:
    case ExportError::nothing_available:
    case ExportError::period_empty:
    case ExportError::nothing_new:
    case ExportError::conversation_unreadable:
      return true;
    case ExportError::folder_not_writable:
    case ExportError::not_enough_space:
    case ExportError::archive_not_created:
    case ExportError::cancelled:
      break;
  }
  return false;
}

/// One export's place in the group: its written archive, or why it has none.
struct HeldExport {
  std::size_t position = 0;
  std::optional<WrittenArchive> archive;
  ExportError error = ExportError::archive_not_created;
};

}  // namespace

struct GroupState {
  FileDescriptor folder;
  std::string output_directory;
  ArchiveGroup::OutcomeSink on_outcome;
  GroupDurability durability;
  std::vector<HeldExport> held;
  std::size_t archives = 0;
  std::chrono::steady_clock::time_point first_archive_at;
  /// The Messages folder of `sources_of`, opened at the group's first export and looked in by
  /// the next ones of the same source, rather than opened and resolved again for each small
  /// export. Opened again for each group: an encrypted phone backup's folder keeps how to
  /// decrypt each file it found, which would otherwise pile up over the whole batch.
  std::shared_ptr<const MessagesSource> sources_of;
  std::shared_ptr<const MessagesFolder> sources;
};

std::optional<ArchiveGroup> ArchiveGroup::open(const std::string& output_directory,
                                               OutcomeSink on_outcome, GroupDurability durability) {
  FileDescriptor folder{::open(output_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!folder) return std::nullopt;
  return ArchiveGroup(std::make_unique<GroupState>(GroupState{std::move(folder),
                                                              output_directory,
                                                              std::move(on_outcome),
                                                              std::move(durability),
                                                              {},
                                                              0,
                                                              {},
                                                              nullptr,
                                                              nullptr}));
}

ArchiveGroup::ArchiveGroup(std::unique_ptr<GroupState> state) : state_(std::move(state)) {}
ArchiveGroup::ArchiveGroup(ArchiveGroup&&) noexcept = default;
// Archives still held were never named: their partial files go with them.
ArchiveGroup::~ArchiveGroup() = default;

void ArchiveGroup::add(std::size_t position, const ExportRequest& request, ExportObserver* observer,
                       const SenderNaming& name_senders, const OutputFolderChecks& checks) {
  GroupState& group = *state_;
  auto written = [&]() -> std::expected<WrittenArchive, ExportError> {
    try {
      if (!group.sources || group.sources_of != request.source) {
        group.sources = open_messages_folder(request.source.get());
        group.sources_of = request.source;
      }
      return write_or_throw(request, observer, name_senders, checks, group.folder.get(),
                            group.sources);
    } catch (const std::bad_alloc&) {
      return Failure(ExportError::archive_not_created);
    } catch (const std::length_error&) {
      return Failure(ExportError::archive_not_created);
    }
  }();
  const auto now = std::chrono::steady_clock::now();
  if (!written) {
    group.held.push_back({position, std::nullopt, written.error()});
    if (!says_nothing_of_the_folder(written.error())) flush();
    return;
  }
  if (group.archives == 0) group.first_archive_at = now;
  group.held.push_back({position, std::move(*written), {}});
  ++group.archives;
  if (group.archives >= group_archive_limit || now - group.first_archive_at >= group_age_limit) {
    flush();
  }
}

void ArchiveGroup::flush() {
  GroupState& group = *state_;
  std::vector<HeldExport> held = std::move(group.held);
  group.held.clear();
  group.archives = 0;
  group.sources.reset();
  const int folder_fd = group.folder.get();
  std::vector<int> files;
  for (const auto& entry : held) {
    if (entry.archive) files.push_back(entry.archive->partial.fd());
  }
  // No final name before every file of the group is on stable storage.
  const bool durable = files.empty() || !group.durability.flush_files(files, folder_fd);
  std::vector<std::optional<std::string>> names(held.size());
  bool any_named = false;
  for (std::size_t i = 0; durable && i < held.size(); ++i) {
    if (!held[i].archive) continue;
    auto name = claim_final_name(*held[i].archive);
    if (name) {
      names[i] = std::move(*name);
      any_named = true;
    }
  }
  const auto take_back = [&](std::size_t i) {
    ::unlinkat(folder_fd, names[i]->c_str(), 0);
    names[i].reset();
  };
  if (any_named && group.durability.flush_folder_entries(folder_fd)) {
    // The names may not survive a power cut: take the archives back rather than claim them.
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (names[i]) take_back(i);
    }
  }
  std::vector<Outcome> outcomes;
  outcomes.reserve(held.size());
  std::vector<FinishedReading> remembered;
  for (std::size_t i = 0; i < held.size(); ++i) {
    outcomes.push_back(Failure(held[i].error));
    if (!held[i].archive) continue;
    outcomes.back() = Failure(ExportError::archive_not_created);
    if (!names[i]) continue;
    // An allocation failure before its answer is made takes the archive back, as alone.
    try {
      outcomes.back() = named_result(*held[i].archive, *names[i]);
      if (held[i].archive->remembered) {
        remembered.push_back({&*held[i].archive->remembered, held[i].archive->through});
      }
    } catch (const std::exception&) {
      take_back(i);
    }
  }
  try {
    remember_named(remembered);
  } catch (const std::exception&) {
    // The archives stand: their next "since the last export" starts from the export before.
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    // An archive left without its name leaves nothing.
    held[i].archive.reset();
    if (group.on_outcome) group.on_outcome(held[i].position, outcomes[i]);
  }
}

}  // namespace parlivo::exports
