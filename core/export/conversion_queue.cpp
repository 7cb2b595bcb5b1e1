#include "core/export/conversion_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "core/common/file_descriptor.hpp"
#include "core/export/video_conversion.hpp"
#include "core/media/media_conversion.hpp"

namespace parlivo {

namespace {

bool is_video(const MediaFile& file) {
  return file.conversion == MediaConversion::video_to_mp4;
}

}  // namespace

std::expected<FileDescriptor, std::error_code> open_collected_file(const MediaFile& file,
                                                                   const MessagesFolder& sources) {
  auto opened = sources.open_file(file.source);
  if (!opened) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
  const struct stat& status = opened->status;
  // Only the file that was collected, whole, may fill the entry its transcript line names.
  if (status.st_dev != file.device || status.st_ino != file.inode ||
      static_cast<std::uint64_t>(status.st_size) != file.size) {
    return std::unexpected(std::error_code(ESTALE, std::generic_category()));
  }
  return std::move(opened->fd);
}

std::expected<std::string, std::error_code> read_collected_file(const MediaFile& file,
                                                                const MessagesFolder& sources) {
  const auto system_error = [] {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  };
  auto opened = open_collected_file(file, sources);
  if (!opened) return std::unexpected(opened.error());
  const FileDescriptor fd = std::move(*opened);
  const auto changed = std::unexpected(std::error_code(ESTALE, std::generic_category()));
  std::string contents(static_cast<std::size_t>(file.size), '\0');
  std::size_t got = 0;
  while (got < contents.size()) {
    const ssize_t read = ::read(fd.get(), contents.data() + got, contents.size() - got);
    if (read < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    if (read == 0) return changed;
    got += static_cast<std::size_t>(read);
  }
  return contents;
}

ConversionQueue::ConversionQueue(std::vector<const MediaFile*> files, const MessagesFolder& sources,
                                 unsigned workers, std::size_t window, int scratch_folder)
    : files_(std::move(files)),
      sources_(sources),
      window_(window == 0 ? 1 : window),
      scratch_folder_(scratch_folder),
      results_(files_.size()) {
  workers_.reserve(workers);
  for (unsigned n = 0; n < workers; ++n) workers_.emplace_back([this] { work(); });
}

ConversionQueue::~ConversionQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_ = true;
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

ConversionQueue::Result ConversionQueue::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return results_[index].has_value(); });
  Result result = std::move(*results_[index]);
  results_[index].reset();
  taken_ = index + 1;
  if (is_video(*files_[index])) --videos_ahead_;
  lock.unlock();
  changed_.notify_all();
  return result;
}

ConversionQueue::Result ConversionQueue::read_and_convert(const MediaFile& file) const noexcept {
  // An exception leaving a worker would end the program: a file too large for the memory left
  // fails alone, like a file that cannot be read.
  try {
    if (is_video(file)) {
      return convert_collected_video(file, sources_, scratch_folder_,
                                     [this] { return stop_requested_.load(); });
    }
    auto contents = read_collected_file(file, sources_);
    if (!contents) return std::unexpected(contents.error());
    // A file that does not decode after all still reaches the archive, as it was.
    if (auto converted = convert_media(*contents, file.conversion)) return std::move(*converted);
    return std::move(*contents);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
}

void ConversionQueue::work() {
  for (;;) {
    std::size_t index;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopping_ || next_ >= files_.size() ||
               (next_ < taken_ + window_ &&
                (!is_video(*files_[next_]) || videos_ahead_ < max_videos_ahead));
      });
      if (stopping_ || next_ >= files_.size()) return;
      index = next_++;
      if (is_video(*files_[index])) ++videos_ahead_;
    }
    Result result = read_and_convert(*files_[index]);
    {
      const std::lock_guard lock(mutex_);
      results_[index] = std::move(result);
    }
    changed_.notify_all();
  }
}

}  // namespace parlivo
