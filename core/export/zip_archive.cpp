#include "core/export/zip_archive.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "core/export/export_observer.hpp"
#include "core/export/media.hpp"

namespace parlivo {

namespace fs = std::filesystem;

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

struct CommitState {
  ExportObserver* observer;
  std::uint64_t total;
};

void report_progress(zip_t*, double fraction, void* state) {
  const auto& commit = *static_cast<CommitState*>(state);
  const auto done = static_cast<std::uint64_t>(fraction * static_cast<double>(commit.total));
  commit.observer->on_progress({ExportPhase::writing, std::min(done, commit.total), commit.total});
}

int check_cancel(zip_t*, void* state) {
  return static_cast<CommitState*>(state)->observer->cancel_requested() ? 1 : 0;
}

}  // namespace

const std::error_category& zip_category() {
  static const ZipCategory category;
  return category;
}

std::expected<ZipWriter, std::error_code> ZipWriter::create(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::error_code result = error_from(&error);
    zip_error_fini(&error);
    return std::unexpected(result);
  }
  return ZipWriter(archive);
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)) {}

ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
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

std::error_code ZipWriter::add_file(std::string_view name, const fs::path& source) {
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) return {errno, std::generic_category()};
  // The source only records the path; libzip opens and streams the file during commit.
  zip_source_t* contents = zip_source_file(archive_, source.c_str(), 0, -1);
  if (contents == nullptr) return error_from(zip_get_error(archive_));
  const std::string entry(name);
  const zip_int64_t index = zip_file_add(archive_, entry.c_str(), contents, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(contents);
    return error_from(zip_get_error(archive_));
  }
  const auto position = static_cast<zip_uint64_t>(index);
  const zip_int32_t method =
      is_already_compressed(source.filename().string()) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(archive_, position, method, 0) != 0 ||
      zip_file_set_external_attributes(archive_, position, 0, ZIP_OPSYS_UNIX,
                                       unix_attributes(S_IFREG | (status.st_mode & 0777))) != 0) {
    return error_from(zip_get_error(archive_));
  }
  return {};
}

std::error_code ZipWriter::commit(std::uint64_t content_bytes, ExportObserver* observer) {
  CommitState state{observer, content_bytes};
  if (observer != nullptr) {
    zip_register_progress_callback_with_state(archive_, 0.01, report_progress, nullptr, &state);
    zip_register_cancel_callback_with_state(archive_, check_cancel, nullptr, &state);
  }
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
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(file_name.substr(dot + 1));
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(compressed, extension) != compressed.end();
}

std::error_code write_export_archive(const fs::path& export_root, const fs::path& archive_path,
                                     ExportObserver* observer) {
  auto writer = ZipWriter::create(archive_path);
  if (!writer) return writer.error();
  const std::string root = export_root.filename().string();
  const std::string media = root + "/" + std::string(media_folder_name);

  std::vector<std::string> media_names;
  std::error_code error;
  for (fs::directory_iterator it(export_root / media_folder_name, error), end; !error && it != end;
       it.increment(error)) {
    media_names.push_back(it->path().filename().string());
  }
  if (error) return error;
  std::ranges::sort(media_names);

  std::uint64_t content_bytes = 0;
  const auto add_file = [&](const std::string& entry, const fs::path& source) {
    std::error_code size_error;
    content_bytes += fs::file_size(source, size_error);
    if (size_error) return size_error;
    return writer->add_file(entry, source);
  };
  if ((error = writer->add_directory(root))) return error;
  if ((error = add_file(root + "/_chat.txt", export_root / "_chat.txt"))) return error;
  if ((error = writer->add_directory(media))) return error;
  for (const auto& name : media_names) {
    if ((error = add_file(media + "/" + name, export_root / media_folder_name / name))) {
      return error;
    }
  }
  return writer->commit(content_bytes, observer);
}

}  // namespace parlivo
