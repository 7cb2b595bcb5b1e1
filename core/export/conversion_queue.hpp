#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/common/file_descriptor.hpp"
#include "core/export/converted_media.hpp"
#include "core/export/media_collection.hpp"
#include "core/export/messages_folder.hpp"
#include "core/media/photo.hpp"

namespace parlivo::exports {

struct ExportObserver;

/// The error of a file whose conversion failed (it does not decode after all, or its new form
/// cannot be written): it is to be archived as it is, under its own name.
const std::error_code& conversion_failed();

/// Memory the conversions in flight may hold together by default: a 12-megapixel photo decoded
/// per worker.
inline constexpr std::uint64_t photo_memory_per_worker =
    12'000'000 * media::decoded_bytes_per_pixel;

/// Converts media files on worker threads, in the order they are given, while the archive is
/// written: a worker starts a file only when fewer than `window` results wait to be taken, and
/// when the memory of the conversions in flight (each file's size and working memory) and of
/// the results not yet taken leaves room for it within `memory_budget`, or none of them is
/// held. Memory holds at most the budget, or the one conversion larger than it. A file that does
/// not convert gives conversion_failed(); one that is gone, changed since it was collected,
/// unreadable or too large for the memory left gives its error. When no worker
/// thread can be started, each file is converted on the thread that takes it. Movies are
/// remuxed into nameless files of `scratch_folder`, never into memory, and a worker starts one
/// only while fewer than max_videos_ahead of them wait to be taken, which bounds the disk they
/// hold.
class ConversionQueue {
 public:
  using Result = std::expected<ConvertedMedia, std::error_code>;

  static constexpr std::size_t max_videos_ahead = 2;

  ConversionQueue(std::vector<const MediaFile*> files, const MessagesFolder& sources,
                  unsigned workers, std::size_t window, std::uint64_t memory_budget,
                  int scratch_folder);
  /// Never waits for a conversion: one still running is abandoned (a movie's remux stops at its
  /// next packet), and its result dropped when it ends. Only a worker opening its file, which reads
  /// `files` and `sources`, is waited for.
  ~ConversionQueue();
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;

  /// The result for the `index`-th file, waiting for it; errc::operation_canceled as soon as
  /// the observer asks to stop, whatever is being converted. Each index is taken once, in order.
  Result take(std::size_t index, const ExportObserver* observer);

 private:
  struct Shared;

  // Held by the workers too, so that an abandoned conversion still has where to end.
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
};

/// Opens the file collected as `file`, refusing one that is no longer that file.
std::expected<FileDescriptor, std::error_code> open_collected_file(const MediaFile& file,
                                                                   const MessagesFolder& sources);

/// The same, with how the file is decrypted when it is stored encrypted.
std::expected<OpenedSource, std::error_code> open_collected_source(const MediaFile& file,
                                                                   const MessagesFolder& sources);

}  // namespace parlivo::exports
