#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <system_error>

#include "core/common/file_descriptor.hpp"
#include "core/export/converted_media.hpp"

namespace parlivo::exports {

/// The MPEG-4 file made from the collected movie open as `source`, `size` bytes long, in a
/// nameless file of the folder `scratch_folder`; conversion_failed() when it does not move after
/// all or the scratch file cannot be written (a full disk), for the movie to be archived as it
/// is under its own name; errc::operation_canceled once `interrupted` says so.
std::expected<ConvertedMedia, std::error_code> convert_opened_video(
    const FileDescriptor& source, std::uint64_t size, int scratch_folder,
    const std::function<bool()>& interrupted);

}  // namespace parlivo::exports
