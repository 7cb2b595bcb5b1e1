#include "core/export/zip_archive.hpp"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/file_descriptor.hpp"
#include "core/common/pooled_thread.hpp"
#include "core/common/system.hpp"
#include "core/export/conversion_queue.hpp"
#include "core/export/export_observer.hpp"

namespace parlivo {

namespace {

class ZipCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "libzip"; }
  std::string message(int code) const override {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
};

std::error_code error_from(zip_error_t* error) {
  if (zip_error_code_zip(error) == ZIP_ER_CANCELLED) {
    return std::make_error_code(std::errc::operation_canceled);
  }
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    return {zip_error_code_system(error), std::generic_category()};
  }
  return {zip_error_code_zip(error), zip_category()};
}

// Unix mode bits in the upper half of the external attributes, which unzip and bsdtar restore.
zip_uint32_t unix_attributes(mode_t mode) {
  return static_cast<zip_uint32_t>(mode) << 16;
}

zip_int64_t failed(zip_error_t& error, int zip_code, int system_code = 0) {
  zip_error_set(&error, zip_code, system_code);
  return -1;
}

// The callback libzip is given for a source type: libzip is C, so no exception may cross it. A
// command that runs out of memory fails, and libzip then fails the archive, which the export
// reports and removes.
template <typename Source>
zip_int64_t guarded_callback(void* state, void* data, zip_uint64_t length,
                             zip_source_cmd_t command) noexcept {
  try {
    return Source::handle(state, data, length, command);
  } catch (const std::bad_alloc&) {
    return failed(Source::error_of(state), ZIP_ER_MEMORY);
  } catch (const std::length_error&) {
    return failed(Source::error_of(state), ZIP_ER_MEMORY);
  } catch (const std::exception&) {
    return failed(Source::error_of(state), ZIP_ER_INTERNAL);
  }
}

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
        if (::ftruncate(file.fd_, 0) != 0) return failed(file.error_, ZIP_ER_WRITE, errno);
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

}  // namespace

/// What the sources of one archive share while it is written: the bytes read so far, of how
/// many, and who hears about it.
struct ZipWriter::Progress {
  ExportObserver* observer = nullptr;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::time_t written_at = std::time(nullptr);
  const MediaFile* unreadable = nullptr;      ///< the attachment whose source failed
  std::vector<const MediaFile*> unconverted;  ///< converted files whose conversion failed
  // An archive with converted media counts the converted files written instead of bytes: the
  // conversions are what takes the time.
  std::uint64_t conversions_done = 0;
  std::uint64_t conversions_total = 0;
};

namespace {

// Speed over the last bytes: the user waits for the whole archive, and without media nothing
// hides the compression. On transcripts of 100,000 messages libdeflate's fastest level is 7 to
// 13 times as fast as zlib's highest, for 9 to 12% more bytes (bench/README.md).
constexpr int text_deflate_level = 1;
// Attachments that deflate still shrinks (documents, plain text) are streamed through zlib by
// libzip; its fastest level keeps them from holding up the media behind them.
constexpr zip_uint32_t file_deflate_level = 1;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

}  // namespace

/// A text deflated whole, from the moment it is added, on a thread of its own: the entries
/// written before it hide the work. A short one is deflated when its entry is written, in less
/// time than waking a thread would take.
class ZipWriter::DeflatedText {
 public:
  explicit DeflatedText(std::string_view text) : text_(text) {
    constexpr std::size_t deflated_on_its_own_thread_from = 64 << 10;
    if (text_.size() < deflated_on_its_own_thread_from) return;
    try {
      worker_ = PooledThread([this] { deflate(); });
    } catch (const std::system_error&) {
      // No thread to be had: the text is deflated when its entry is written.
    }
  }
  ~DeflatedText() {
    if (worker_.joinable()) worker_.join();
  }
  DeflatedText(const DeflatedText&) = delete;
  DeflatedText& operator=(const DeflatedText&) = delete;

  /// Waits for the compression; false when it could not get its memory.
  bool finish() {
    if (worker_.joinable()) {
      worker_.join();
    } else if (!finished_) {
      deflate();
    }
    return deflated_ != nullptr;
  }

  std::string_view text() const { return text_; }
  std::string_view deflated() const { return {deflated_.get(), deflated_size_}; }
  std::uint32_t crc() const { return crc_; }

 private:
  void deflate() noexcept {
    finished_ = true;
    const Compressor compressor(libdeflate_alloc_compressor(text_deflate_level));
    if (!compressor) return;
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), text_.size());
    // Left uninitialised: only the pages the compressed bytes fill are ever touched.
    std::unique_ptr<char[]> output(new (std::nothrow) char[bound]);
    if (!output) return;
    deflated_size_ = libdeflate_deflate_compress(compressor.get(), text_.data(), text_.size(),
                                                 output.get(), bound);
    crc_ = libdeflate_crc32(0, text_.data(), text_.size());
    // Within the bound the compression cannot run out of room.
    if (deflated_size_ != 0) deflated_ = std::move(output);
  }

  std::string_view text_;
  std::unique_ptr<char[]> deflated_;
  std::size_t deflated_size_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  PooledThread worker_;
};

namespace {

// The contents of one entry, read by libzip during commit: a text already deflated in memory
// (libzip copies it as it is), or an attachment file opened only then and read once, each read
// counted and each one a chance to stop.
class EntrySource {
 public:
  EntrySource(ZipWriter::Progress& progress, ZipWriter::DeflatedText& text)
      : progress_(progress), text_(&text), size_(text.text().size()) {
    zip_error_init(&error_);
  }
  EntrySource(ZipWriter::Progress& progress, const MediaFile& file, const MessagesFolder& sources)
      : progress_(progress), file_(&file), sources_(&sources), size_(file.size) {
    zip_error_init(&error_);
  }
  EntrySource(ZipWriter::Progress& progress, const MediaFile& file, ConversionQueue& conversions,
              std::size_t index)
      : progress_(progress),
        converted_file_(&file),
        conversions_(&conversions),
        conversion_index_(index),
        size_(0) {
    zip_error_init(&error_);
  }
  ~EntrySource() { zip_error_fini(&error_); }
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;

  static zip_error_t& error_of(void* state) { return static_cast<EntrySource*>(state)->error_; }

  static zip_int64_t handle(void* state, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
    auto& source = *static_cast<EntrySource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        return source.open();
      case ZIP_SOURCE_READ:
        return source.read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        source.fd_ = FileDescriptor();
        source.decryption_.reset();
        if (source.conversions_ != nullptr) source.converted_written();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.error_);
        if (stat == nullptr) return -1;
        // The size of converted contents is known once they are: libzip asks for it just
        // before it writes the entry, in the archive's order.
        if (source.conversions_ != nullptr && !source.take_converted()) return -1;
        zip_stat_init(stat);
        stat->size = source.size_;
        stat->mtime = source.progress_.written_at;
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        if (source.text_ != nullptr) {
          // Asked just before the entry is written: the first moment its compression is needed.
          if (!source.text_->finish()) return failed(source.error_, ZIP_ER_MEMORY);
          stat->comp_method = ZIP_CM_DEFLATE;
          stat->comp_size = source.text_->deflated().size();
          stat->crc = source.text_->crc();
          stat->valid |= ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source.error_, data, length);
      case ZIP_SOURCE_FREE:
        delete &source;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      default:
        return failed(source.error_, ZIP_ER_OPNOTSUPP);
    }
  }

 private:
  bool take_converted() {
    if (converted_) return true;
    auto result = conversions_->take(conversion_index_, progress_.observer);
    if (!result && result.error() == conversion_failed()) {
      // Its entry's name is the converted one, and the entry is written empty: the archive is
      // written again, the file under its own name. Going on to the end finds every such file
      // in this one pass.
      progress_.unconverted.push_back(converted_file_);
      size_ = 0;
      converted_ = true;
      return true;
    }
    if (!result) {
      if (result.error() == std::errc::operation_canceled) {
        failed(error_, ZIP_ER_CANCELLED);
        return false;
      }
      progress_.unreadable = converted_file_;
      failed(error_, ZIP_ER_READ, result.error().value());
      return false;
    }
    converted_contents_ = std::move(*result);
    size_ = converted_contents_->size();
    converted_ = true;
    return true;
  }

  void converted_written() {
    converted_contents_.reset();
    ++progress_.conversions_done;
    if (progress_.observer != nullptr) {
      progress_.observer->on_progress(
          {ExportPhase::converting, progress_.conversions_done, progress_.conversions_total});
    }
  }

  zip_int64_t open() {
    position_ = 0;
    if (conversions_ != nullptr && !take_converted()) return -1;
    if (file_ == nullptr) return 0;
    auto opened = sources_->open_file(file_->source);
    if (!opened) return source_failed(ZIP_ER_OPEN);
    const struct stat& status = opened->status;
    // Only the file that was collected, whole, may fill the entry its transcript line names.
    if (status.st_dev != file_->device || status.st_ino != file_->inode ||
        static_cast<std::uint64_t>(status.st_size) != size_) {
      return source_failed(ZIP_ER_CHANGED);
    }
    fd_ = std::move(opened->fd);
    decryption_ = std::move(opened->decryption);
    return 0;
  }

  zip_int64_t source_failed(int zip_code, int system_code = 0) {
    progress_.unreadable = file_;
    return failed(error_, zip_code, system_code);
  }

  zip_int64_t read(char* data, zip_uint64_t length) {
    if (progress_.observer != nullptr && progress_.observer->cancel_requested()) {
      return failed(error_, ZIP_ER_CANCELLED);
    }
    if (text_ != nullptr) return read_deflated(data, length);
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - position_));
    if (wanted == 0) return 0;
    if (conversions_ != nullptr) {
      const auto got = converted_contents_->read(position_, data, wanted);
      if (!got || *got == 0) {
        progress_.unreadable = converted_file_;
        return failed(error_, ZIP_ER_READ, got ? ESTALE : got.error().value());
      }
      position_ += *got;
      report(*got);
      return static_cast<zip_int64_t>(*got);
    }
    if (decryption_) return read_decrypted(data, wanted);
    ssize_t read;
    do {
      read = ::read(fd_.get(), data, wanted);
    } while (read < 0 && errno == EINTR);
    if (read < 0) return source_failed(ZIP_ER_READ, errno);
    // A file that ends early was cut while it was read: its entry would be incomplete.
    if (read == 0) return source_failed(ZIP_ER_CHANGED);
    const auto got = static_cast<std::size_t>(read);
    position_ += got;
    report(got);
    return static_cast<zip_int64_t>(got);
  }

  zip_int64_t read_decrypted(char* data, std::size_t wanted) {
    const auto got = decryption_->read(fd_.get(), position_, data, wanted);
    if (!got) return source_failed(ZIP_ER_READ, got.error());
    if (*got == 0) return source_failed(ZIP_ER_CHANGED);
    position_ += *got;
    report(*got);
    return static_cast<zip_int64_t>(*got);
  }

  // The deflated bytes, counted in the progress as the share of the text they stand for.
  zip_int64_t read_deflated(char* data, zip_uint64_t length) {
    const std::string_view deflated = text_->deflated();
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, deflated.size() - position_));
    if (wanted == 0) return 0;
    std::memcpy(data, deflated.data() + position_, wanted);
    const std::uint64_t before = size_ * position_ / deflated.size();
    position_ += wanted;
    report(size_ * position_ / deflated.size() - before);
    return static_cast<zip_int64_t>(wanted);
  }

  // While media are converted, the progress line counts conversions, not bytes.
  void report(std::uint64_t bytes) {
    progress_.done += bytes;
    if (progress_.observer != nullptr && progress_.conversions_total == 0) {
      progress_.observer->on_progress({ExportPhase::writing, progress_.done, progress_.total});
    }
  }

  ZipWriter::Progress& progress_;
  ZipWriter::DeflatedText* text_ = nullptr;
  const MediaFile* file_ = nullptr;
  const MessagesFolder* sources_ = nullptr;
  std::shared_ptr<const SourceDecryption> decryption_;
  const MediaFile* converted_file_ = nullptr;
  ConversionQueue* conversions_ = nullptr;
  std::size_t conversion_index_ = 0;
  std::optional<ConvertedMedia> converted_contents_;
  bool converted_ = false;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  FileDescriptor fd_;
  zip_error_t error_;
};

}  // namespace

const std::error_category& zip_category() {
  static const ZipCategory category;
  return category;
}

std::expected<ZipWriter, std::error_code> ZipWriter::create(int fd) {
  // Allocated first: once the archive is open, nothing may fail before the writer owns it.
  auto progress = std::make_unique<Progress>();
  zip_error_t error;
  zip_error_init(&error);
  auto* output = new OutputFile(fd);
  zip_source_t* target = zip_source_function_create(guarded_callback<OutputFile>, output, &error);
  if (target == nullptr) {
    delete output;
  } else if (zip_t* archive = zip_open_from_source(target, ZIP_CREATE, &error)) {
    zip_error_fini(&error);
    return ZipWriter(archive, std::move(progress));
  } else {
    zip_source_free(target);  // frees `output` too
  }
  const std::error_code result = error_from(&error);
  zip_error_fini(&error);
  return std::unexpected(result);
}

ZipWriter::ZipWriter(zip_t* archive, std::unique_ptr<Progress> progress) noexcept
    : archive_(archive), progress_(std::move(progress)) {}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      progress_(std::move(other.progress_)),
      texts_(std::move(other.texts_)) {}

ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    progress_ = std::move(other.progress_);
    texts_ = std::move(other.texts_);
  }
  return *this;
}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::error_code ZipWriter::add_directory(std::string_view name) {
  const std::string entry(name);
  const zip_int64_t index = zip_dir_add(archive_, entry.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) return error_from(zip_get_error(archive_));
  if (zip_file_set_external_attributes(archive_, static_cast<zip_uint64_t>(index), 0,
                                       ZIP_OPSYS_UNIX, unix_attributes(S_IFDIR | 0755)) != 0) {
    return error_from(zip_get_error(archive_));
  }
  return {};
}

namespace {

// ZIP_CM_DEFAULT keeps the method the source states: a deflated text is copied as it is.
std::error_code add_entry(zip_t* archive, std::string_view name, EntrySource* state,
                          zip_int32_t method, mode_t permissions) {
  // Made before the source, which nothing would free if this allocation failed.
  std::string entry;
  try {
    entry = name;
  } catch (...) {
    delete state;
    throw;
  }
  zip_source_t* contents = zip_source_function(archive, guarded_callback<EntrySource>, state);
  if (contents == nullptr) {
    delete state;
    return error_from(zip_get_error(archive));
  }
  const zip_int64_t index = zip_file_add(archive, entry.c_str(), contents, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(contents);  // frees `state` too
    return error_from(zip_get_error(archive));
  }
  const auto position = static_cast<zip_uint64_t>(index);
  const zip_uint32_t level = method == ZIP_CM_DEFLATE ? file_deflate_level : 0;
  if ((method != ZIP_CM_DEFAULT &&
       zip_set_file_compression(archive, position, method, level) != 0) ||
      zip_file_set_external_attributes(archive, position, 0, ZIP_OPSYS_UNIX,
                                       unix_attributes(S_IFREG | permissions)) != 0) {
    return error_from(zip_get_error(archive));
  }
  return {};
}

}  // namespace

std::error_code ZipWriter::add_text(std::string_view name, std::string_view contents) {
  progress_->total += contents.size();
  auto& text = *texts_.emplace_back(std::make_unique<DeflatedText>(contents));
  return add_entry(archive_, name, new EntrySource(*progress_, text), ZIP_CM_DEFAULT, 0644);
}

std::error_code ZipWriter::add_file(std::string_view name, const MediaFile& file,
                                    const MessagesFolder& sources) {
  progress_->total += file.size;
  const zip_int32_t method = is_already_compressed(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  // The source's own mode (0777, or 0600 from another account) means nothing where the archive
  // is unpacked.
  return add_entry(archive_, name, new EntrySource(*progress_, file, sources), method, 0644);
}

const MediaFile* ZipWriter::unreadable_source() const {
  return progress_->unreadable;
}

const std::vector<const MediaFile*>& ZipWriter::unconverted_files() const {
  return progress_->unconverted;
}

std::error_code ZipWriter::add_converted_file(std::string_view name, const MediaFile& file,
                                              ConversionQueue& conversions, std::size_t index) {
  ++progress_->conversions_total;
  const zip_int32_t method = is_already_compressed(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  return add_entry(archive_, name, new EntrySource(*progress_, file, conversions, index), method,
                   0644);
}

std::error_code ZipWriter::commit(ExportObserver* observer) {
  progress_->observer = observer;
  if (zip_close(archive_) == 0) {
    archive_ = nullptr;
    return {};
  }
  const std::error_code error = error_from(zip_get_error(archive_));
  zip_discard(std::exchange(archive_, nullptr));
  return error;
}

bool is_already_compressed(std::string_view file_name) {
  static constexpr std::array<std::string_view, 38> compressed = {
      "jpg",  "jpeg", "heic", "heif", "png",  "gif",   "webp",    "avif", "jxl", "mp4",
      "mov",  "m4v",  "3gp",  "mkv",  "webm", "avi",   "m4a",     "mp3",  "aac", "caf",
      "opus", "ogg",  "oga",  "flac", "amr",  "zip",   "gz",      "tgz",  "bz2", "xz",
      "7z",   "rar",  "docx", "xlsx", "pptx", "pages", "numbers", "key"};
  const auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(file_name.substr(dot + 1));
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(compressed, extension) != compressed.end();
}

std::expected<void, ArchiveFailure> write_export_archive(int archive_fd,
                                                         const ArchiveContents& contents,
                                                         ExportObserver* observer) {
  auto writer = ZipWriter::create(archive_fd);
  if (!writer) return std::unexpected(ArchiveFailure{writer.error()});
  const std::string& root = contents.root_name;
  const std::string media = root + "/" + std::string(media_folder_name);
  std::error_code error;
  if ((error = writer->add_directory(root)) || (error = writer->add_directory(media))) {
    return std::unexpected(ArchiveFailure{error});
  }
  std::vector<const MediaFile*> converted;
  for (const auto& file : contents.media.files) {
    if (file.conversion != media::MediaConversion::none) converted.push_back(&file);
  }
  // Outlives the writer's commit, which takes from it; once the archive is done or abandoned,
  // its workers stop, and a conversion still running is abandoned.
  std::optional<ConversionQueue> conversions;
  if (!converted.empty()) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    conversions.emplace(std::move(converted), contents.media.sources, cores,
                        2 * static_cast<std::size_t>(cores), cores * photo_memory_per_worker,
                        contents.scratch_folder);
  }
  std::size_t conversion_index = 0;
  for (const auto& file : contents.media.files) {
    const std::string entry = media + "/" + file.name;
    error = file.conversion == media::MediaConversion::none
                ? writer->add_file(entry, file, contents.media.sources)
                : writer->add_converted_file(entry, file, *conversions, conversion_index++);
    if (error) return std::unexpected(ArchiveFailure{error});
  }
  // Last, so that its compression runs on another core while the media are written.
  if ((error = writer->add_text(root + "/_chat.txt", contents.transcript))) {
    return std::unexpected(ArchiveFailure{error});
  }
  if ((error = writer->commit(observer))) {
    return std::unexpected(ArchiveFailure{error, writer->unreadable_source()});
  }
  if (!writer->unconverted_files().empty()) {
    return std::unexpected(ArchiveFailure{{}, nullptr, writer->unconverted_files()});
  }
  return {};
}

}  // namespace parlivo
