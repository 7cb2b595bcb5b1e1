#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace parlivo::exports {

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

}  // namespace parlivo::exports
