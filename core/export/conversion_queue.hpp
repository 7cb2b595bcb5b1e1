#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/export/media.hpp"
#include "core/media/photo.hpp"

namespace parlivo {

/// The error of a file whose conversion failed (it does not decode after all, or its new form
/// cannot be written): it is to be archived as it is, under its own name.
const std::error_code& conversion_failed();

/// Memory the conversions in flight may hold together by default: a 12-megapixel photo decoded
/// per worker.
inline constexpr std::uint64_t photo_memory_per_worker = 12'000'000 * decoded_bytes_per_pixel;

/// Converts media files on worker threads, in the order they are given, while the archive is
/// written: a worker starts a file only when fewer than `window` results wait to be taken, and
/// when the memory of the conversions in flight (each file's size and working memory) and of
/// the results not yet taken leaves room for it within `memory_budget`, or none of them is
/// held. Memory holds at most the budget, or the one conversion larger than it. A file that does
/// not convert gives conversion_failed(); one that is gone, changed since it was collected,
/// unreadable or too large for the memory left gives its error.
class ConversionQueue {
 public:
  using Result = std::expected<std::string, std::error_code>;

  ConversionQueue(std::vector<const MediaFile*> files, const MessagesFolder& sources,
                  unsigned workers, std::size_t window, std::uint64_t memory_budget);
  /// Stops the workers once the file each converts is done.
  ~ConversionQueue();
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;

  /// The result for the `index`-th file, waiting for it. Each index is taken once, in order.
  Result take(std::size_t index);

 private:
  void work();
  Result read_and_convert(const MediaFile& file) const noexcept;

  std::vector<const MediaFile*> files_;
  const MessagesFolder& sources_;
  std::size_t window_;
  std::uint64_t memory_budget_;
  std::uint64_t memory_held_ = 0;  // by conversions in flight and results not yet taken
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;   // the next file a worker starts
  std::size_t taken_ = 0;  // results handed out so far
  std::vector<std::optional<Result>> results_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

/// Reads the whole file collected as `file`, refusing one that is no longer that file.
std::expected<std::string, std::error_code> read_collected_file(const MediaFile& file,
                                                                const MessagesFolder& sources);

}  // namespace parlivo
