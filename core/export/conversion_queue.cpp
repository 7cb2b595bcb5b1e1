#include "core/export/conversion_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/common/file_io.hpp"
#include "core/export/export_observer.hpp"
#include "core/export/video_conversion.hpp"
#include "core/media/media_conversion.hpp"

namespace parlivo::exports {

namespace {

// How often a wait for a conversion asks whether the export is to stop: well within the half
// second a cancel is answered in.
constexpr auto cancel_check_interval = std::chrono::milliseconds(50);

bool is_video(const MediaFile& file) {
  return file.conversion == media::MediaConversion::video_to_mp4;
}

class ConversionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "parlivo.conversion"; }
  std::string message(int) const override { return "conversion failed"; }
};

// Memory a file's conversion holds: its contents, read whole, and what converting them takes.
// A movie is remuxed through small buffers into a file, whatever its size.
std::uint64_t conversion_memory(const MediaFile& file) {
  return is_video(file) ? file.working_memory : file.size + file.working_memory;
}

// Memory a result holds until it is taken: a movie's is a file.
std::uint64_t result_memory(const MediaFile& file, const ConvertedMedia& result) {
  return is_video(file) ? 0 : result.size();
}

std::error_code changed_since_collected() {
  return {ESTALE, std::generic_category()};
}

std::expected<std::string, std::error_code> read_whole(const FileDescriptor& fd,
                                                       std::uint64_t size) {
  std::string contents(static_cast<std::size_t>(size), '\0');
  // A file cut short since it was collected fails with ESTALE, as one changed since.
  if (const auto failed = read_exactly(fd.get(), contents.data(), contents.size(), 0)) {
    return std::unexpected(failed);
  }
  return contents;
}

// A file stored encrypted is decrypted into memory only, like any source read whole here.
std::expected<std::string, std::error_code> read_decrypted(const SourceDecryption& decryption,
                                                           const FileDescriptor& fd) {
  auto contents = read_decrypted_whole(decryption, fd.get());
  if (!contents) return std::unexpected(std::error_code(contents.error(), std::generic_category()));
  return std::move(*contents);
}

// Reads and converts the file collected as `file` from its open descriptor; a movie is remuxed
// into `scratch_folder` until `interrupted` says to stop. An exception leaving a worker would end
// the program: a file too large for the memory left fails alone, like a file that cannot be read.
ConversionQueue::Result convert_opened(OpenedSource opened, const MediaFile& file,
                                       int scratch_folder,
                                       const std::function<bool()>& interrupted) noexcept {
  try {
    if (is_video(file)) {
      // Never planned for a file stored encrypted: its remux would write it in the clear.
      if (opened.decryption) return std::unexpected(conversion_failed());
      return convert_opened_video(opened.fd, file.size, scratch_folder, interrupted);
    }
    auto contents = opened.decryption ? read_decrypted(*opened.decryption, opened.fd)
                                      : read_whole(opened.fd, file.size);
    if (!contents) return std::unexpected(contents.error());
    auto converted = media::convert_media(*contents, file.conversion);
    if (!converted) return std::unexpected(conversion_failed());
    return std::move(*converted);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
}

}  // namespace

const std::error_code& conversion_failed() {
  static const ConversionCategory category;
  static const std::error_code error(1, category);
  return error;
}

std::expected<OpenedSource, std::error_code> open_collected_source(const MediaFile& file,
                                                                   const MessagesFolder& sources) {
  auto opened = sources.open_file(file.source);
  if (!opened) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
  const struct stat& status = opened->status;
  // Only the file that was collected, whole, may fill the entry its transcript line names.
  if (status.st_dev != file.device || status.st_ino != file.inode ||
      static_cast<std::uint64_t>(status.st_size) != file.size) {
    return std::unexpected(changed_since_collected());
  }
  return std::move(*opened);
}

std::expected<FileDescriptor, std::error_code> open_collected_file(const MediaFile& file,
                                                                   const MessagesFolder& sources) {
  auto opened = open_collected_source(file, sources);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->fd);
}

// What the queue and its workers share. A worker reads `files` and `sources`, which belong to the
// export, only while it opens its file (counted in `opening`); from then on it holds the file's
// descriptor and a copy of what it needs, so that it can be abandoned.
// The scratch folder is a descriptor of its own, so that an abandoned remux never writes through
// a number the export has closed and the system has given to another file.
struct ConversionQueue::Shared {
  Shared(std::vector<const MediaFile*> files, const MessagesFolder& sources, std::size_t window,
         std::uint64_t memory_budget, int scratch_folder)
      : files(std::move(files)),
        sources(sources),
        window(window == 0 ? 1 : window),
        memory_budget(memory_budget),
        scratch_folder(scratch_folder < 0 ? -1 : ::fcntl(scratch_folder, F_DUPFD_CLOEXEC, 0)),
        results(this->files.size()) {}

  // The file a worker started, opened: nothing when the queue stopped first.
  struct Started {
    std::size_t index;
    std::uint64_t memory;
    MediaFile file;
    std::expected<OpenedSource, std::error_code> opened;
  };

  std::optional<Started> start_next() {
    while (true) {
      std::size_t index;
      std::uint64_t memory;
      {
        std::unique_lock lock(mutex);
        // A photo of many pixels waits for the memory of those in flight and of the results
        // not yet taken; alone, it always runs.
        changed.wait(lock, [&] {
          if (stopping || next >= files.size()) return true;
          const MediaFile& file = *files[next];
          return next < taken + window && (!is_video(file) || videos_ahead < max_videos_ahead) &&
                 (memory_held == 0 || memory_held + conversion_memory(file) <= memory_budget);
        });
        if (stopping || next >= files.size()) return std::nullopt;
        index = next++;
        if (is_video(*files[index])) ++videos_ahead;
        memory = conversion_memory(*files[index]);
        memory_held += memory;
        ++opening;
        ++in_flight;
      }
      std::optional<Started> started;
      try {
        started.emplace(
            Started{index, memory, *files[index], open_collected_source(*files[index], sources)});
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
      {
        const std::lock_guard lock(mutex);
        --opening;
        if (!started) {
          --in_flight;
          memory_held -= memory;
          results[index] = std::unexpected(std::make_error_code(std::errc::not_enough_memory));
        }
      }
      changed.notify_all();
      if (started) return started;
    }
  }

  void finish(const Started& started, Result result) {
    {
      const std::lock_guard lock(mutex);
      --in_flight;
      // What the conversion took is given back; its result is held until it is taken.
      memory_held -= started.memory;
      // Abandoned: nobody takes it any more.
      if (!stopping) {
        if (result) memory_held += result_memory(started.file, *result);
        results[started.index] = std::move(result);
      }
    }
    changed.notify_all();
  }

  void work() {
    const auto interrupted = [this] { return stop_requested.load(); };
    while (auto started = start_next()) {
      finish(*started, started->opened ? convert_opened(std::move(*started->opened), started->file,
                                                        scratch_folder.get(), interrupted)
                                       : Result(std::unexpected(started->opened.error())));
    }
  }

  std::vector<const MediaFile*> files;
  const MessagesFolder& sources;
  std::size_t window;
  std::uint64_t memory_budget;
  FileDescriptor scratch_folder;
  std::atomic<bool> stop_requested = false;  // read by a remux between packets
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;           // the next file a worker starts
  std::size_t taken = 0;          // results handed out so far
  std::size_t opening = 0;        // workers opening their file
  std::size_t in_flight = 0;      // files started and not finished
  std::size_t videos_ahead = 0;   // movies started and not yet taken
  std::uint64_t memory_held = 0;  // by conversions in flight and results not yet taken
  std::vector<std::optional<Result>> results;
  bool stopping = false;
};

ConversionQueue::ConversionQueue(std::vector<const MediaFile*> files, const MessagesFolder& sources,
                                 unsigned workers, std::size_t window, std::uint64_t memory_budget,
                                 int scratch_folder)
    : shared_(std::make_shared<Shared>(std::move(files), sources, window, memory_budget,
                                       scratch_folder)) {
  workers_.reserve(workers);
  try {
    for (unsigned n = 0; n < workers; ++n) {
      workers_.emplace_back([shared = shared_] { shared->work(); });
    }
  } catch (const std::system_error&) {
    // The system has no more threads to give: the workers started do the work, or take() does.
  }
}

ConversionQueue::~ConversionQueue() {
  bool converting;
  shared_->stop_requested = true;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.wait(lock, [this] { return shared_->opening == 0; });
    converting = shared_->in_flight > 0;
  }
  shared_->changed.notify_all();
  // Idle workers end at once; a conversion may take seconds more, and nothing waits for it.
  for (auto& worker : workers_) {
    if (converting) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

ConversionQueue::Result ConversionQueue::take(std::size_t index, const ExportObserver* observer) {
  Shared& shared = *shared_;
  if (workers_.empty()) {
    const MediaFile& file = *shared.files[index];
    auto opened = open_collected_source(file, shared.sources);
    if (!opened) return std::unexpected(opened.error());
    return convert_opened(std::move(*opened), file, shared.scratch_folder.get(),
                          [observer] { return observer && observer->cancel_requested(); });
  }
  std::unique_lock lock(shared.mutex);
  while (!shared.results[index].has_value()) {
    if (observer != nullptr && observer->cancel_requested()) {
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    shared.changed.wait_for(lock, cancel_check_interval);
  }
  Result result = std::move(*shared.results[index]);
  shared.results[index].reset();
  shared.taken = index + 1;
  const MediaFile& file = *shared.files[index];
  if (is_video(file)) --shared.videos_ahead;
  if (result) shared.memory_held -= result_memory(file, *result);
  lock.unlock();
  shared.changed.notify_all();
  return result;
}

}  // namespace parlivo::exports
