#pragma once

#include <expected>
#include <functional>
#include <system_error>

#include "core/export/converted_media.hpp"
#include "core/export/media.hpp"

namespace parlivo {

/// The MPEG-4 file made from the movie collected as `file`, in a nameless file of the folder
/// `scratch_folder`; the movie itself, read from its own descriptor, when it does not move after
/// all or the scratch file cannot be written (a full disk). Its error when it is gone, changed
/// since it was collected or unreadable; errc::operation_canceled once `interrupted` says so.
std::expected<ConvertedMedia, std::error_code> convert_collected_video(
    const MediaFile& file, const MessagesFolder& sources, int scratch_folder,
    const std::function<bool()>& interrupted);

}  // namespace parlivo
