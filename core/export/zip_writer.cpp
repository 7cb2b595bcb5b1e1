#include "core/export/zip_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/file_descriptor.hpp"
#include "core/export/conversion_queue.hpp"
#include "core/export/deflated_text.hpp"
#include "core/export/export_observer.hpp"
#include "core/export/output_file.hpp"
#include "core/export/zip_source_callback.hpp"

namespace parlivo::exports {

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

// Attachments that deflate still shrinks (documents, plain text) are streamed through zlib by
// libzip; its fastest level keeps them from holding up the media behind them.
constexpr zip_uint32_t file_deflate_level = 1;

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

void discard_archive(zip_t* archive) noexcept {
  zip_discard(archive);
}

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

ZipWriter::ZipWriter(ZipWriter&& other) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept = default;
ZipWriter::~ZipWriter() = default;

std::error_code ZipWriter::add_directory(std::string_view name) {
  const std::string entry(name);
  const zip_int64_t index = zip_dir_add(archive_.get(), entry.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) return error_from(zip_get_error(archive_.get()));
  if (zip_file_set_external_attributes(archive_.get(), static_cast<zip_uint64_t>(index), 0,
                                       ZIP_OPSYS_UNIX, unix_attributes(S_IFDIR | 0755)) != 0) {
    return error_from(zip_get_error(archive_.get()));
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
  return add_entry(archive_.get(), name, new EntrySource(*progress_, text), ZIP_CM_DEFAULT, 0644);
}

std::error_code ZipWriter::add_file(std::string_view name, const MediaFile& file,
                                    const MessagesFolder& sources) {
  progress_->total += file.size;
  const zip_int32_t method = is_already_compressed(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  // The source's own mode (0777, or 0600 from another account) means nothing where the archive
  // is unpacked.
  return add_entry(archive_.get(), name, new EntrySource(*progress_, file, sources), method, 0644);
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
  return add_entry(archive_.get(), name, new EntrySource(*progress_, file, conversions, index),
                   method, 0644);
}

std::error_code ZipWriter::commit(ExportObserver* observer) {
  progress_->observer = observer;
  if (zip_close(archive_.get()) == 0) {
    static_cast<void>(archive_.release());  // freed by zip_close
    return {};
  }
  const std::error_code error = error_from(zip_get_error(archive_.get()));
  archive_.reset();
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

}  // namespace parlivo::exports
