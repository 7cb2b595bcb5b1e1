#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/common/types.hpp"

namespace parlivo {

struct ExportObserver;

/// The name every attachment copy lives in, and the reference the transcript prints for it.
inline constexpr std::string_view media_folder_name = "Médias";

/// One safe path component from any text: "/", ":", "\" and control characters become "_",
/// White_Space is trimmed, an empty result becomes "média". Never empty; no length limit.
std::string sanitize_file_name(std::string_view name);

/// The `n`-th name tried for the already sanitised `name`: the name itself for n = 1, then
/// "stem (n).ext" ("." and ".." have the stem "média"; an extension follows the last dot that is
/// not the first character).
std::string numbered_file_name(const std::string& sanitized_name, unsigned long n);

/// The sanitised `wished` name, or the first of "stem (2).ext", "stem (3).ext", … that no entry
/// of `folder` uses (symbolic links followed).
std::string unique_file_name(const std::filesystem::path& folder, std::string_view wished);

/// The same, but every name tried is shortened to at most `max_name_bytes` bytes: the stem is
/// cut on a UTF-8 character boundary, the extension and the " (n)" suffix are kept whole.
std::string unique_file_name(const std::filesystem::path& folder, std::string_view wished,
                             std::size_t max_name_bytes);

/// Longest name an attachment copy may take in `media_folder`: the system's limit for one path
/// component, less what the temporary ".<name>.copying" adds.
std::size_t attachment_name_limit(const std::filesystem::path& media_folder);

/// Where an attachment's stored path points on this machine: "~/" is taken from HOME (or
/// dropped when HOME is unset, leaving a path relative to the working directory).
std::filesystem::path attachment_source_path(std::string_view stored_path);

/// Copies one attachment's file into `media_folder` under a unique name. Answers the attachment
/// with its label rewritten to "Médias/<name>", nothing when it is dropped (no stored path, no
/// file there, or not a regular file), or the file-system error that stopped the copy.
std::expected<std::optional<AttachmentRef>, std::error_code> copy_attachment(
    const AttachmentRef& attachment, const std::filesystem::path& media_folder);

/// What media collection did, for the observer and the final result.
struct MediaSummary {
  std::size_t copied = 0;
  /// Attachments with a stored path but no regular file there on this machine.
  std::size_t missing = 0;
};

/// Copies every attachment of `messages` (read order, then list order) into `media_folder` and
/// keeps in each message only the attachments that were copied. Stops at the first failure,
/// or with `errc::operation_canceled` when the observer asks to stop between two files.
std::expected<MediaSummary, std::error_code> collect_media(
    std::vector<ChatMessage>& messages, const std::filesystem::path& media_folder,
    ExportObserver* observer = nullptr);

}  // namespace parlivo
