#include "core/export/file_names.hpp"

#include <algorithm>

#include "core/common/system.hpp"
#include "core/common/text.hpp"

namespace parlivo::exports {

namespace {

constexpr std::string_view fallback_name = "média";

// Separators and controls; what FAT, exFAT and NTFS refuse in a name (so that the archive
// unpacks on a memory card, a phone or a PC); "<" and ">", which would end a transcript
// reference early; and the line and paragraph separators, at which a reader of the transcript
// breaks the line.
bool is_forbidden_in_name(char32_t c) {
  return c == U'/' || c == U':' || c == U'\\' || c == U'"' || c == U'*' || c == U'<' || c == U'>' ||
         c == U'?' || c == U'|' || c == U'\u2028' || c == U'\u2029' || text::is_control(c);
}

// Characters that reorder the text around them: in a file name they can make "fdp.exe" read as
// "exe.pdf". They carry nothing a name needs, so they are dropped rather than replaced.
bool is_bidirectional_control(char32_t c) {
  return c == U'\u061C' || c == U'\u200E' || c == U'\u200F' || (c >= U'\u202A' && c <= U'\u202E') ||
         (c >= U'\u2066' && c <= U'\u2069');
}

// Windows keeps these names for devices, whatever follows the first dot ("aux.txt" too): a file
// so named cannot be created there. The superscript digits count as digits to it.
bool is_reserved_device_name(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00B9" ||
         digit == "\u00B2" || digit == "\u00B3";
}

// Windows drops dots and blanks at the end of a name, so the archive's name and the
// transcript's reference would no longer match; each becomes "_", which keeps the length. The
// first `kept` bytes stay as they are.
void replace_trailing_dots_and_blanks(std::string& name, std::size_t kept = 0) {
  for (std::size_t end = name.size(); end > kept && (name[end - 1] == '.' || name[end - 1] == ' ');
       --end) {
    name[end - 1] = '_';
  }
}

struct NameParts {
  std::string stem;
  std::string suffix;  // "." + extension, or empty when there is no extension
};

NameParts split_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The n-th name tried for `parts` (1 is the name itself), shortened to `limit` bytes. The stem
// gives way first; an extension too long to keep is cut with it.
std::string candidate_name(const std::string& sanitized, const NameParts& parts, unsigned long n,
                           std::size_t limit) {
  if (n == 1 && sanitized.size() <= limit) return sanitized;
  const std::string number = n == 1 ? "" : " (" + std::to_string(n) + ")";
  std::string_view stem = parts.stem;
  std::string_view suffix = parts.suffix;
  std::string whole;
  if (number.size() + suffix.size() >= limit) {
    whole = parts.stem + parts.suffix;
    stem = whole;
    suffix = {};
  }
  const std::size_t room =
      limit > number.size() + suffix.size() ? limit - number.size() - suffix.size() : 0;
  std::string candidate(cut_file_name(stem, room));
  candidate += number;
  candidate += suffix;
  // A cut can leave a dot or a blank at the end, or a stem Windows keeps for a device ("AUX" of
  // "AUXILIAIRE.txt"); the device name loses its last character to "_", which keeps the length.
  replace_trailing_dots_and_blanks(candidate);
  if (is_reserved_device_name(candidate)) {
    std::size_t last = std::min(candidate.find('.'), candidate.size()) - 1;
    while ((static_cast<unsigned char>(candidate[last]) & 0xC0) == 0x80) --last;
    candidate.replace(last, std::min(candidate.find('.'), candidate.size()) - last, "_");
  }
  return candidate;
}

}  // namespace

namespace {

// The characters of `name` that every volume and the transcript take, the others replaced or
// dropped, then trimmed; empty when nothing is left.
std::string safe_characters(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const auto scalar = text::decode_next(name, pos);
    if (!scalar) {
      // Not UTF-8: a byte that names no character cannot safely go into a file name either.
      replaced += '_';
      pos = start + 1;
    } else if (is_forbidden_in_name(*scalar)) {
      replaced += '_';
    } else if (!is_bidirectional_control(*scalar)) {
      replaced.append(name.substr(start, pos - start));
    }
  }
  return std::string(text::trim(replaced));
}

// What a volume makes of a name as a whole, its end and its stem: these rules look at the name
// as it is written on disk, never at a part of it. The first `kept` bytes, a safe prefix, are
// not changed: a name that ends in a dot or a blank after them is already mended there.
void apply_whole_name_rules(std::string& name, std::size_t kept = 0) {
  replace_trailing_dots_and_blanks(name, kept);
  if (is_reserved_device_name(name)) name.insert(std::min(name.find('.'), name.size()), "_");
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string safe = safe_characters(name);
  if (safe.empty()) return std::string(fallback_name);
  apply_whole_name_rules(safe);
  return safe;
}

std::string sanitize_prefixed_file_name(std::string_view prefix, std::string_view name) {
  const std::string safe = safe_characters(name);
  std::string whole(prefix);
  whole += safe.empty() ? fallback_name : std::string_view(safe);
  apply_whole_name_rules(whole, prefix.size());
  return whole;
}

std::string_view cut_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::string cut_portable_name(std::string_view name, std::size_t max_bytes) {
  std::string cut(cut_file_name(name, max_bytes));
  replace_trailing_dots_and_blanks(cut);
  return cut;
}

std::string plain_file_name(std::string_view sanitized_name, std::size_t max_bytes) {
  static constexpr std::string_view kept_punctuation = " -_.()";
  std::string plain;
  for (std::size_t pos = 0; pos < sanitized_name.size();) {
    const std::size_t start = pos;
    const auto scalar = text::decode_next(sanitized_name, pos);
    if (!scalar) pos = start + 1;
    const char32_t c = scalar.value_or(U'_');
    const bool ascii_letter_or_digit =
        (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (ascii_letter_or_digit ||
        (c < 0x80 && kept_punctuation.find(static_cast<char>(c)) != std::string_view::npos)) {
      plain += static_cast<char>(c);
    } else {
      plain += c == U'\u2014' ? '-' : '_';
    }
  }
  return cut_portable_name(plain, max_bytes);
}

std::string numbered_file_name(const std::string& sanitized_name, unsigned long n,
                               std::size_t max_name_bytes) {
  return candidate_name(sanitized_name, split_name(sanitized_name), n, max_name_bytes);
}

std::string UniqueFileNames::claim(std::string_view wished) {
  const std::string sanitized = sanitize_file_name(wished);
  const NameParts parts = split_name(sanitized);
  const std::string key = sys::file_name_key(sanitized);
  unsigned long n = 1;
  if (const auto next = next_number_.find(key); next != next_number_.end()) n = next->second;
  for (;; ++n) {
    std::string candidate = candidate_name(sanitized, parts, n, max_name_bytes_);
    if (taken_.insert(sys::file_name_key(candidate)).second) {
      next_number_.insert_or_assign(key, n + 1);
      return candidate;
    }
  }
}

}  // namespace parlivo::exports
