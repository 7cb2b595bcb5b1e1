#pragma once

#include <string>
#include <string_view>

namespace parlivo::media {

/// The TIFF structure of a HEIF Exif item (which starts with the 4-byte offset of its TIFF
/// header), with the orientation tag set to 1 (upright) for pixels already turned. Empty when
/// the item is missing or not TIFF.
std::string upright_exif(std::string_view heif_exif_item);

/// The JPEG `jpeg` with an Exif segment holding `tiff` and ICC profile segments holding
/// `icc_profile` placed after its start marker and JFIF segment. Either is left out when
/// empty; Exif data too large for one segment is left out too.
std::string with_jpeg_metadata(std::string_view jpeg, std::string_view tiff,
                               std::string_view icc_profile);

}  // namespace parlivo::media
