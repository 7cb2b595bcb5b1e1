#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/file_descriptor.hpp"
#include "core/common/types.hpp"
#include "core/media/media_conversion.hpp"
#include "core/store/database.hpp"

namespace parlivo {

struct ExportObserver;

/// The name every attachment lives under in the archive, and the reference the transcript
/// prints for it.
inline constexpr std::string_view media_folder_name = "Médias";

/// Longest name an attachment takes in the archive: what every common file system accepts for
/// one name, so that the archive unpacks anywhere.
inline constexpr std::size_t media_name_limit = 255;

/// One safe path component from any text, that FAT, exFAT, NTFS and the Mac volumes all accept
/// and that a transcript reference can hold: "/", ":", "\\", the characters those volumes refuse
/// (`" * < > ? |`), controls, U+2028 and U+2029 become "_"; bidirectional controls (U+061C,
/// U+200E, U+200F, U+202A–U+202E, U+2066–U+2069) are removed; White_Space is trimmed; dots and
/// blanks left at the end become "_"; a device name Windows keeps (CON, PRN, AUX, NUL, COM1–9,
/// LPT1–9, with any extension) gets "_" after it ("aux_.txt"); an empty result becomes "média".
/// A name that needs none of this comes back byte for byte. Never empty; no length limit.
std::string sanitize_file_name(std::string_view name);

/// The name `prefix` + `name` as sanitize_file_name makes it, `prefix` being already safe text
/// (no character the rules change, no blank at its start): `name`'s characters are made safe
/// (an empty result becomes "média"), and the rules about a name as a whole, its end and the
/// device names, apply to the name as written, prefix included ("Parlivo — CON" stays).
std::string sanitize_prefixed_file_name(std::string_view prefix, std::string_view name);

/// The longest start of `name` of at most `max_bytes` bytes that does not split a UTF-8
/// character.
std::string_view cut_file_name(std::string_view name, std::size_t max_bytes);

/// cut_file_name for a name that was sanitised: dots and blanks the cut leaves at the end
/// become "_".
std::string cut_portable_name(std::string_view name, std::size_t max_bytes);

/// The plainest safe form of a sanitised name, for a file system that refuses even that one:
/// ASCII letters, digits, blanks and "-_.()" kept, a dash (U+2014) as "-", any other character
/// as "_", cut to `max_bytes` like cut_portable_name.
std::string plain_file_name(std::string_view sanitized_name, std::size_t max_bytes);

/// The `n`-th name tried for the already sanitised `name`: the name itself for n = 1, then
/// "stem (n).ext" (an extension follows the last dot that is not the first character). Every
/// name is shortened to at most `max_name_bytes` bytes: the stem is cut on a UTF-8 character
/// boundary, the extension and the " (n)" suffix are kept whole.
std::string numbered_file_name(const std::string& sanitized_name, unsigned long n,
                               std::size_t max_name_bytes = std::string::npos);

/// Hands out the names of one folder of the archive: each is the sanitised wished name, or the
/// first of "stem (2).ext", "stem (3).ext", … not handed out before, shortened like
/// numbered_file_name. Names count as the same name when a Mac volume would take them for one
/// file (sys::file_name_key: any case, composed or decomposed accents), since the archive is
/// unpacked on such volumes. Amortised constant time per name, however many share one wished
/// name: the next number to try is kept per wished name.
class UniqueFileNames {
 public:
  explicit UniqueFileNames(std::size_t max_name_bytes = std::string::npos)
      : max_name_bytes_(max_name_bytes) {}

  std::string claim(std::string_view wished);

 private:
  std::size_t max_name_bytes_;
  std::unordered_set<std::string> taken_;  // by file_name_key
  std::unordered_map<std::string, unsigned long> next_number_;
};

/// Where an attachment's stored path points on this machine: "~/" is taken from HOME (or
/// dropped when HOME is unset, leaving a path relative to the working directory). Nothing for a
/// path with a ".." component: Messages never stores one, so it is not followed.
std::optional<std::filesystem::path> attachment_source_path(std::string_view stored_path);

/// Why an attachment file is not read.
enum class SourceProblem {
  missing,     ///< not on this Mac: gone, only in iCloud, or outside the Messages folder
  unreadable,  ///< there, but no regular file that can be read (folder, loop, permission, …)
};

/// How the bytes of an attachment file stored encrypted (in an encrypted phone backup) are
/// read: decrypted as they are read, never written anywhere in the clear.
class SourceDecryption {
 public:
  virtual ~SourceDecryption() = default;
  /// The size of the plaintext.
  virtual std::uint64_t plain_size() const = 0;
  /// Up to `size` bytes of plaintext from `offset`, read from the encrypted file `fd`: how many
  /// (0 at the end), or the errno of the failure. Safe to call from several threads.
  virtual std::expected<std::size_t, int> read(int fd, std::uint64_t offset, char* into,
                                               std::size_t size) const = 0;
};

/// The whole plaintext of the encrypted file `fd`, decrypted into memory through `decryption`
/// (never anywhere on disk): the errno of a failure, ESTALE for a file cut short.
std::expected<std::string, int> read_decrypted_whole(const SourceDecryption& decryption, int fd);

/// An attachment file opened for reading, with what its descriptor says about it. For a file
/// stored encrypted, `decryption` reads it and `status.st_size` is its plaintext's size.
struct OpenedSource {
  FileDescriptor fd;
  struct stat status{};
  std::shared_ptr<const SourceDecryption> decryption{};
};

/// The user's Messages folder, opened once per export: attachment files are read only when they
/// really lie inside it, whatever their stored path says and wherever links in it point.
class MessagesFolder {
 public:
  /// Where a source that is not the Mac's Messages folder (a phone backup) keeps the file of a
  /// stored path: a path relative to its folder, or why there is none.
  using Lookup =
      std::function<std::expected<std::filesystem::path, SourceProblem>(std::string_view)>;

  /// Opens HOME/Library/Messages (Library/Messages in the working directory without HOME). When
  /// it cannot be opened, no attachment is on this Mac.
  static MessagesFolder open();

  /// Where the file of `stored_path` lies inside the folder, every symbolic link resolved:
  /// missing when it does not exist or lies elsewhere, unreadable when its path cannot be
  /// resolved inside the folder (a loop of links, a name too long, a file on the way, no
  /// permission).
  std::expected<std::filesystem::path, SourceProblem> locate(std::string_view stored_path) const;

  /// Opens the regular file at `inside` (as locate gives it) relative to the folder, following
  /// no symbolic link and never waiting (a FIFO put there answers at once), and checks the type
  /// on the opened descriptor, which is the one to read. A dataless file (kept in iCloud; reading
  /// it would start a download) is missing.
  std::expected<OpenedSource, SourceProblem> open_file(const std::filesystem::path& inside) const;

  /// How a file found by a Lookup is decrypted; nothing for a file stored in the clear.
  using Decryptions =
      std::function<std::shared_ptr<const SourceDecryption>(const std::filesystem::path& inside)>;

  /// The folder `folder` (no symbolic link), whose files are found only through `lookup`,
  /// never from the stored path itself, and decrypted through `decryptions` when given.
  static MessagesFolder open_with_lookup(const std::filesystem::path& folder, Lookup lookup,
                                         Decryptions decryptions = {});

 private:
  MessagesFolder(FileDescriptor fd, std::filesystem::path real_path,
                 std::filesystem::path lexical_path)
      : fd_(std::move(fd)),
        real_path_(std::move(real_path)),
        lexical_path_(std::move(lexical_path)) {}

  FileDescriptor fd_;
  std::filesystem::path real_path_;     ///< every link resolved
  std::filesystem::path lexical_path_;  ///< absolute, as HOME names it
  Lookup lookup_;                       ///< set for a source that is not the Mac's folder
  Decryptions decryptions_;
};

/// Where one export or listing reads: the Mac's own database and Messages folder when absent.
struct MessagesSource {
  store::DatabaseOpener open_database;
  std::function<MessagesFolder()> open_folder;
  /// The source's own address book (a phone backup's), when it has one.
  store::DatabaseOpener open_address_book{};
};

/// One attachment file that goes into the archive, as it was found when collected.
struct MediaFile {
  std::string name;              ///< its name in the media folder
  std::filesystem::path source;  ///< inside the Messages folder
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  /// What it becomes in the archive; its `name` already has the converted format's extension.
  MediaConversion conversion = MediaConversion::none;
  /// What its conversion takes in memory beyond its own bytes (MediaPlan).
  std::uint64_t working_memory = 0;
  /// The name its first attachment asked for, which it takes when its conversion fails.
  std::string wished_name;
};

/// What media collection found.
struct MediaSummary {
  /// The files to archive, sorted by name (the order of the archive's media entries), each
  /// file of this machine once however many attachments name it.
  std::vector<MediaFile> files;
  /// Where the files are read from while the archive is written.
  MessagesFolder sources;
  /// Attachments with a stored path whose file is not on this Mac.
  std::size_t missing = 0;
  /// Attachments whose file is there but cannot be read.
  std::size_t unreadable = 0;
};

/// Finds every attachment of `messages` (read order, then list order) in the Messages folder,
/// names it in the media folder, and keeps in each message only the attachments found, their
/// labels rewritten to "Médias/<name>". Attachments that name one file (same device and inode)
/// share its name. Each attachment left out is counted as missing or unreadable; only a cancel
/// (`errc::operation_canceled`) asked between two files stops the collection.
/// Link preview payloads are dropped without a trace, their message's text kept. With
/// `convert_media`, each file that converts is named with its converted format's extension.
/// `source`, when given, is where the files are found instead of the Mac's Messages folder.
std::expected<MediaSummary, std::error_code> collect_media(std::vector<ChatMessage>& messages,
                                                           ExportObserver* observer = nullptr,
                                                           bool convert_media = false,
                                                           const MessagesSource* source = nullptr);

/// Archives `files`, elements of `media.files` whose conversion failed, as they are after all:
/// each takes the name its attachment asked for (made unique among the other files' names)
/// with its own extension, and every attachment naming it is rewritten to that name; `media`'s
/// files are sorted by name again.
void copy_as_they_are(std::vector<ChatMessage>& messages, MediaSummary& media,
                      const std::vector<const MediaFile*>& files);

/// Leaves `files` (elements of media.files) out of the export after all, their sources having
/// failed when they were read: removes them from `media` and every attachment naming one of
/// them from `messages`, in one pass over each. Returns how many attachments named them.
std::size_t leave_out(std::vector<ChatMessage>& messages, MediaSummary& media,
                      const std::vector<const MediaFile*>& files);

}  // namespace parlivo
