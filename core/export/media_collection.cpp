#include "core/export/media_collection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "core/export/export_observer.hpp"
#include "core/export/file_names.hpp"

namespace parlivo::exports {

namespace fs = std::filesystem;

namespace {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& file) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(file.inode)) * 31 +
           std::hash<std::uint64_t>()(static_cast<std::uint64_t>(file.device));
  }
};

bool is_collected(const AttachmentRef& attachment) {
  return attachment.path &&
         !media::is_link_preview_payload(*attachment.path, attachment.label, attachment.uti);
}

/// What the attachment opened as `opened` becomes. One stored encrypted is judged from its
/// plaintext, decrypted into memory: a movie among them stays as it is, since its remux reads
/// a file and writes one, which would hold it in the clear.
media::MediaPlan plan_conversion(const OpenedSource& opened, std::string_view name,
                                 std::uint64_t size) {
  if (!opened.decryption) return media::plan_media_conversion(opened.fd.get(), name, size);
  return media::plan_media_conversion(
      [&opened]() -> std::optional<std::string> {
        auto contents = read_decrypted_whole(*opened.decryption, opened.fd.get());
        if (!contents) return std::nullopt;
        return std::move(*contents);
      },
      name, size);
}

}  // namespace

std::shared_ptr<const MessagesFolder> open_messages_folder(const MessagesSource* source) {
  return std::make_shared<const MessagesFolder>(source ? source->open_folder()
                                                       : MessagesFolder::open());
}

std::expected<MediaSummary, std::error_code> collect_media(
    std::vector<ChatMessage>& messages, ExportObserver* observer, bool convert_media,
    const MessagesSource* source, std::shared_ptr<const MessagesFolder> opened_folder) {
  std::uint64_t total = 0;
  for (const auto& message : messages) {
    for (const auto& attachment : message.attachments) total += is_collected(attachment);
  }
  MediaSummary summary{
      .files = {},
      .sources = opened_folder ? std::move(opened_folder) : open_messages_folder(source)};
  const MessagesFolder& folder = *summary.sources;
  UniqueFileNames names(media_name_limit);
  // The name given to each file already collected, which every later attachment naming the same
  // file shares: one copy in the archive, however many messages show it.
  std::unordered_map<FileIdentity, std::string, FileIdentityHash> named;
  std::uint64_t done = 0;
  for (auto& message : messages) {
    std::vector<AttachmentRef> kept;
    for (auto& attachment : message.attachments) {
      if (!is_collected(attachment)) continue;
      if (observer && observer->cancel_requested()) {
        return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      }
      const auto inside = folder.locate(*attachment.path);
      auto opened =
          inside ? folder.open_file(*inside)
                 : std::expected<OpenedSource, SourceProblem>(std::unexpected(inside.error()));
      if (opened) {
        const struct stat& status = opened->status;
        const FileIdentity identity{status.st_dev, status.st_ino};
        auto [entry, added] = named.try_emplace(identity);
        if (added) {
          const auto size = static_cast<std::uint64_t>(status.st_size);
          const media::MediaPlan plan =
              convert_media ? plan_conversion(*opened, attachment.label, size) : media::MediaPlan();
          entry->second =
              names.claim(media::converted_file_name(attachment.label, plan.conversion));
          summary.files.push_back({entry->second, *inside, size, status.st_dev, status.st_ino,
                                   plan.conversion, plan.working_memory, attachment.label});
        }
        attachment.label = std::string(media_folder_name) + "/" + entry->second;
        kept.push_back(std::move(attachment));
        ++done;
      } else if (opened.error() == SourceProblem::missing) {
        ++summary.missing;
      } else {
        ++summary.unreadable;
      }
      // Only the files that are there are counted: one that is not leaves the total instead,
      // so that the count ends at the number of files the archive holds.
      if (observer) {
        observer->on_progress(
            {ExportPhase::copying, done, total - summary.missing - summary.unreadable});
      }
    }
    message.attachments = std::move(kept);
  }
  std::ranges::sort(summary.files, {}, &MediaFile::name);
  return summary;
}

void copy_as_they_are(std::vector<ChatMessage>& messages, MediaSummary& media,
                      const std::vector<const MediaFile*>& files) {
  const std::unordered_set<const MediaFile*> renamed_files(files.begin(), files.end());
  // The other files keep their names, each claimed as it is (a name handed out is its own
  // unique form), so that the new names give way to them.
  UniqueFileNames names(media_name_limit);
  for (const auto& file : media.files) {
    if (!renamed_files.contains(&file)) names.claim(file.name);
  }
  const std::string folder = std::string(media_folder_name) + "/";
  std::unordered_map<std::string, std::string> new_labels;
  for (auto& file : media.files) {
    if (!renamed_files.contains(&file)) continue;
    std::string name = names.claim(file.wished_name);
    new_labels.emplace(folder + file.name, folder + name);
    file.name = std::move(name);
    file.conversion = media::MediaConversion::none;
    file.working_memory = 0;
  }
  for (auto& message : messages) {
    for (auto& attachment : message.attachments) {
      if (const auto label = new_labels.find(attachment.label); label != new_labels.end()) {
        attachment.label = label->second;
      }
    }
  }
  std::ranges::sort(media.files, {}, &MediaFile::name);
}

std::size_t leave_out(std::vector<ChatMessage>& messages, MediaSummary& media,
                      const std::vector<const MediaFile*>& files) {
  // Copied first: the files are elements of media.files, which changes below.
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> labels;
  for (const MediaFile* file : files) {
    names.insert(file->name);
    labels.insert(std::string(media_folder_name) + "/" + file->name);
  }
  std::size_t references = 0;
  for (auto& message : messages) {
    references += std::erase_if(message.attachments, [&](const AttachmentRef& attachment) {
      return labels.contains(attachment.label);
    });
  }
  std::erase_if(media.files,
                [&](const MediaFile& candidate) { return names.contains(candidate.name); });
  return references;
}

}  // namespace parlivo::exports
