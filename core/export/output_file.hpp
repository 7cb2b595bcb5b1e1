#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "core/common/pooled_thread.hpp"
#include "core/common/system.hpp"
#include "core/export/zip_source_callback.hpp"

namespace parlivo::exports {

// The archive file itself. libzip hands over a few kilobytes at a time and seeks back only to
// complete each entry's local header. The bytes are gathered in large buffers (a header
// completed while its bytes are still in the buffer is completed there), each written at its own
// offset by a thread of its own, so that the kernel's copy into the file runs on another core
// while the next files are read; the system is asked to start writing them to the disk as they
// come, so that the final flush has little left to wait for. An archive that fits in one buffer
// is written at the commit, with no thread to wake. A failed write is reported at the next
// write or at the commit.
class OutputFile {
 public:
  explicit OutputFile(int fd) : fd_(fd) { zip_error_init(&error_); }
  ~OutputFile() {
    if (writer_.joinable()) {
      {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      changed_.notify_all();
      writer_.join();
    }
    zip_error_fini(&error_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  static zip_error_t& error_of(void* state) { return static_cast<OutputFile*>(state)->error_; }

  static zip_int64_t handle(void* state, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
    auto& file = *static_cast<OutputFile*>(state);
    switch (command) {
      case ZIP_SOURCE_STAT:
        // A new archive: libzip starts from no entries and never reads this file.
        return failed(file.error_, ZIP_ER_READ, ENOENT);
      case ZIP_SOURCE_BEGIN_WRITE:
        if (!file.emptied()) return failed(file.error_, ZIP_ER_WRITE, errno);
        file.position_ = file.end_ = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        return file.write(static_cast<const char*>(data), length);
      case ZIP_SOURCE_SEEK_WRITE: {
        const auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &file.error_);
        if (seek == nullptr) return -1;
        return file.seek(seek->offset, seek->whence);
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(file.position_);
      case ZIP_SOURCE_COMMIT_WRITE:
        return file.hand_over(true) && file.wait_until_written() ? 0 : -1;
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        // The caller owns the file and removes it when the archive is not completed.
        file.discard_queued();
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&file.error_, data, length);
      case ZIP_SOURCE_FREE:
        delete &file;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default:
        return failed(file.error_, ZIP_ER_OPNOTSUPP);
    }
  }

 private:
  static constexpr std::size_t buffer_size = 1 << 20;
  // Buffers in flight at most: the memory stays bounded when the disk is slower than the reads.
  static constexpr std::size_t buffer_count = 4;

  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::uint64_t offset = 0;
  };

  // Empties the file for a new pass. A new file is left alone: on ext4, a file truncated to
  // nothing is written back when it is closed (the delayed-allocation safeguard), which
  // would cost each archive a flush of its own before the one that makes it durable.
  bool emptied() const {
    struct stat status{};
    if (::fstat(fd_, &status) != 0) return false;
    return status.st_size == 0 || ::ftruncate(fd_, 0) == 0;
  }

  zip_int64_t write(const char* data, zip_uint64_t length) {
    const auto total = static_cast<zip_int64_t>(length);
    while (length > 0) {
      if (!filling_.bytes) {
        if (!take_free_buffer()) return -1;
        filling_.offset = position_;
        filling_.size = 0;
      }
      // Bytes for outside the buffer, or past its end: the buffer goes, a new one starts there.
      if (position_ < filling_.offset || position_ >= filling_.offset + buffer_size ||
          position_ > filling_.offset + filling_.size) {
        if (!hand_over()) return -1;
        continue;
      }
      const auto at = static_cast<std::size_t>(position_ - filling_.offset);
      const auto step = static_cast<std::size_t>(std::min<zip_uint64_t>(length, buffer_size - at));
      std::memcpy(filling_.bytes.get() + at, data, step);
      filling_.size = std::max(filling_.size, at + step);
      position_ += step;
      data += step;
      length -= step;
    }
    return total;
  }

  // Moves where the next bytes go; nothing is written here.
  zip_int64_t seek(zip_int64_t offset, int whence) {
    zip_int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<zip_int64_t>(position_);
    if (whence == SEEK_END) {
      const std::uint64_t filled = filling_.bytes ? filling_.offset + filling_.size : 0;
      base = static_cast<zip_int64_t>(std::max(end_, filled));
    }
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + offset < 0) {
      return failed(error_, ZIP_ER_SEEK, EINVAL);
    }
    position_ = static_cast<std::uint64_t>(base + offset);
    return 0;
  }

  // Waits, if need be, for a buffer that is not being written.
  bool take_free_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty() || allocated_ < buffer_count || failure_; });
    if (failure_) return failed_from_writer();
    if (!free_.empty()) {
      filling_.bytes = std::move(free_.back());
      free_.pop_back();
    } else {
      filling_.bytes.reset(new (std::nothrow) char[buffer_size]);
      if (!filling_.bytes) {
        failed(error_, ZIP_ER_MEMORY);
        return false;
      }
      ++allocated_;
    }
    return true;
  }

  // Queues the buffer being filled to be written at its offset; the writer starts with the
  // first buffer that is not the `last`.
  bool hand_over(bool last = false) {
    if (!filling_.bytes) return true;
    end_ = std::max(end_, filling_.offset + filling_.size);
    if (!last && !writer_tried_) {
      writer_tried_ = true;
      try {
        writer_ = PooledThread([this] { write_queued(); });
      } catch (const std::system_error&) {
        // No thread to be had: every buffer is written when it is handed over.
      }
    }
    if (!writer_.joinable()) {
      const int code = write_block(filling_);
      free_.push_back(std::move(filling_.bytes));
      if (code == 0) return true;
      failed(error_, ZIP_ER_WRITE, code);
      return false;
    }
    {
      const std::lock_guard lock(mutex_);
      if (failure_) return failed_from_writer();
      queued_.push_back(std::move(filling_));
    }
    filling_ = Block();
    changed_.notify_all();
    return true;
  }

  bool wait_until_written() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return (queued_.empty() && !writing_) || failure_; });
    return failure_ ? failed_from_writer() : true;
  }

  void discard_queued() {
    std::unique_lock lock(mutex_);
    if (filling_.bytes) free_.push_back(std::move(filling_.bytes));
    for (auto& block : queued_) free_.push_back(std::move(block.bytes));
    queued_.clear();
    changed_.wait(lock, [this] { return !writing_; });
  }

  // Called with the lock held.
  bool failed_from_writer() {
    failed(error_, ZIP_ER_WRITE, failure_);
    return false;
  }

  // The writer thread: writes the queued blocks in order until stopped; after a failure it
  // writes nothing more.
  void write_queued() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return !queued_.empty() || stopping_; });
      if (queued_.empty()) return;
      Block block = std::move(queued_.front());
      queued_.pop_front();
      writing_ = true;
      int code = 0;
      if (failure_ == 0) {
        lock.unlock();
        code = write_block(block);
        lock.lock();
      }
      writing_ = false;
      if (code != 0) failure_ = code;
      free_.push_back(std::move(block.bytes));
      changed_.notify_all();
    }
  }

  // Writes one block whole at its offset; the errno of a failure, else 0.
  int write_block(const Block& block) {
    const char* data = block.bytes.get();
    std::size_t length = block.size;
    auto offset = static_cast<off_t>(block.offset);
    while (length > 0) {
      const ssize_t written = ::pwrite(fd_, data, length, offset);
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (written == 0) return EIO;
      data += written;
      offset += written;
      length -= static_cast<std::size_t>(written);
    }
    start_writeback_behind(block.offset + block.size);
    return 0;
  }

  // Starts the disk writes of what lies more than a buffer behind the end of the bytes just
  // written: the local headers completed last are left in memory, not written twice.
  void start_writeback_behind(std::uint64_t written_end) {
    if (written_end < buffer_size) return;
    const std::uint64_t settled = written_end - buffer_size;
    if (settled <= writeback_start_) return;
    sys::start_writeback(fd_, writeback_start_, settled - writeback_start_);
    writeback_start_ = settled;
  }

  int fd_;
  zip_error_t error_;
  std::uint64_t position_ = 0;  ///< where the next bytes go
  std::uint64_t end_ = 0;       ///< the end of everything handed over
  Block filling_;
  std::uint64_t writeback_start_ = 0;  ///< the writer's: where the next disk writes start

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queued_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::size_t allocated_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  int failure_ = 0;  ///< the errno of the first failed write
  bool writer_tried_ = false;
  PooledThread writer_;
};

}  // namespace parlivo::exports
