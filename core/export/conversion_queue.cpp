#include "core/export/conversion_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "core/common/file_descriptor.hpp"
#include "core/media/media_conversion.hpp"

namespace parlivo {

namespace {

class ConversionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "parlivo.conversion"; }
  std::string message(int) const override { return "conversion failed"; }
};

// Memory a file's conversion holds: its contents, read whole, and what converting them takes.
std::uint64_t conversion_memory(const MediaFile& file) {
  return file.size + file.working_memory;
}

}  // namespace

const std::error_code& conversion_failed() {
  static const ConversionCategory category;
  static const std::error_code error(1, category);
  return error;
}

std::expected<std::string, std::error_code> read_collected_file(const MediaFile& file,
                                                                const MessagesFolder& sources) {
  const auto system_error = [] {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  };
  auto opened = sources.open_file(file.source);
  if (!opened) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
  const FileDescriptor fd = std::move(opened->fd);
  const struct stat& status = opened->status;
  // Only the file that was collected, whole, may fill the entry its transcript line names.
  const auto changed = std::unexpected(std::error_code(ESTALE, std::generic_category()));
  if (status.st_dev != file.device || status.st_ino != file.inode ||
      static_cast<std::uint64_t>(status.st_size) != file.size) {
    return changed;
  }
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
                                 unsigned workers, std::size_t window, std::uint64_t memory_budget)
    : files_(std::move(files)),
      sources_(sources),
      window_(window == 0 ? 1 : window),
      memory_budget_(memory_budget),
      results_(files_.size()) {
  workers_.reserve(workers);
  for (unsigned n = 0; n < workers; ++n) workers_.emplace_back([this] { work(); });
}

ConversionQueue::~ConversionQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

ConversionQueue::Result ConversionQueue::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return results_[index].has_value(); });
  Result result = std::move(*results_[index]);
  results_[index].reset();
  if (result) memory_held_ -= result->size();
  taken_ = index + 1;
  lock.unlock();
  changed_.notify_all();
  return result;
}

ConversionQueue::Result ConversionQueue::read_and_convert(const MediaFile& file) const noexcept {
  // An exception leaving a worker would end the program: a file too large for the memory left
  // fails alone, like a file that cannot be read.
  try {
    Result result = read_collected_file(file, sources_);
    if (!result) return result;
    auto converted = convert_media(*result, file.conversion);
    if (!converted) return std::unexpected(conversion_failed());
    return std::move(*converted);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
}

void ConversionQueue::work() {
  for (;;) {
    std::size_t index;
    std::uint64_t memory;
    {
      std::unique_lock lock(mutex_);
      // A photo of many pixels waits for the memory of those in flight and of the results
      // not yet taken; alone, it always runs.
      changed_.wait(lock, [&] {
        return stopping_ || next_ >= files_.size() ||
               (next_ < taken_ + window_ &&
                (memory_held_ == 0 ||
                 memory_held_ + conversion_memory(*files_[next_]) <= memory_budget_));
      });
      if (stopping_ || next_ >= files_.size()) return;
      index = next_++;
      memory = conversion_memory(*files_[index]);
      memory_held_ += memory;
    }
    Result result = read_and_convert(*files_[index]);
    {
      const std::lock_guard lock(mutex_);
      // What the conversion took is given back; its result is held until it is taken.
      memory_held_ -= memory;
      if (result) memory_held_ += result->size();
      results_[index] = std::move(result);
    }
    changed_.notify_all();
  }
}

}  // namespace parlivo
