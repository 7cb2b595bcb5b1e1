#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/export/converted_media.hpp"
#include "core/export/media.hpp"

namespace parlivo {

/// Converts media files on worker threads, in the order they are given, while the archive is
/// written: a worker starts a file only when fewer than `window` results wait to be taken, so
/// memory holds at most that many results plus one file being converted per worker. A file
/// that does not decode gives its contents unchanged; one that is gone, changed since it was
/// collected, unreadable or too large for the memory left gives its error. Movies are remuxed
/// into nameless files of `scratch_folder`, never into memory, and a worker starts one only
/// while fewer than max_videos_ahead of them wait to be taken, which bounds the disk they hold.
class ConversionQueue {
 public:
  using Result = std::expected<ConvertedMedia, std::error_code>;

  static constexpr std::size_t max_videos_ahead = 2;

  ConversionQueue(std::vector<const MediaFile*> files, const MessagesFolder& sources,
                  unsigned workers, std::size_t window, int scratch_folder);
  /// Stops the workers once the file each converts is done; a movie being remuxed is
  /// interrupted.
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
  int scratch_folder_;
  std::atomic<bool> stop_requested_ = false;  // read by a remux between packets
  std::size_t videos_ahead_ = 0;              // movies started and not yet taken
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;   // the next file a worker starts
  std::size_t taken_ = 0;  // results handed out so far
  std::vector<std::optional<Result>> results_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

/// Opens the file collected as `file`, refusing one that is no longer that file (ESTALE).
std::expected<FileDescriptor, std::error_code> open_collected_file(const MediaFile& file,
                                                                   const MessagesFolder& sources);

/// Reads the whole file collected as `file`, refusing one that is no longer that file.
std::expected<std::string, std::error_code> read_collected_file(const MediaFile& file,
                                                                const MessagesFolder& sources);

}  // namespace parlivo
