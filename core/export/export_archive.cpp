/*
 * Builds one zip archive from a transcript and the collected media: the entries are added to a
 * writer in archive order, then a single commit finishes them. Files needing conversion are drawn
 * from a queue of worker threads. A failure tells the caller whether to give up, leave a source
 * out or archive files unconverted.
 */
#include "core/export/export_archive.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/export/conversion_queue.hpp"
#include "core/export/file_names.hpp"
#include "core/export/zip_writer.hpp"

namespace parlivo::exports {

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
  // Points into the caller's media list, which must stay in place until the commit returns.
  std::vector<const MediaFile*> converted;
  for (const auto& file : contents.media.files) {
    if (file.conversion != media::MediaConversion::none) converted.push_back(&file);
  }
  // Outlives the writer's commit, which takes from it; once the archive is done or abandoned,
  // its workers stop, and a conversion still running is abandoned.
  std::optional<ConversionQueue> conversions;
  if (!converted.empty()) {
    // The standard library may report 0 cores when it cannot tell, hence at least one.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    conversions.emplace(std::move(converted), *contents.media.sources, cores,
                        2 * static_cast<std::size_t>(cores), cores * photo_memory_per_worker,
                        contents.scratch_folder);
  }
  // Advances on converted files only, to match their positions in the queue: for plain, photo,
  // plain, voice, the photo takes 0 and the voice message 1.
  std::size_t conversion_index = 0;
  for (const auto& file : contents.media.files) {
    const std::string entry = media + "/" + file.name;
    error = file.conversion == media::MediaConversion::none
                ? writer->add_file(entry, file, *contents.media.sources)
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
  // The commit can succeed although some conversions failed, so this is checked separately and
  // returned with an empty error code.
  if (!writer->unconverted_files().empty()) {
    return std::unexpected(ArchiveFailure{{}, nullptr, writer->unconverted_files()});
  }
  return {};
}

}  // namespace parlivo::exports
