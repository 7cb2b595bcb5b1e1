#include "core/store/attributed_body.hpp"

#include <cstdint>
#include <cstring>

#include "core/common/text.hpp"

namespace parlivo::store {

namespace {

constexpr std::string_view kClassNameMarker = "NSString";
constexpr char kStringTypeByte = '+';
constexpr std::uint32_t kLargestLongLength = 10'000'000;

struct Candidate {
  std::string_view text;  // trimmed
  std::size_t scalars = 0;
};

std::uint32_t little_endian(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// The run of bytes that the length prefix at `p` declares, if it fits in the blob; its contents
// are not looked at yet.
std::optional<std::string_view> counted_bytes(std::string_view bytes, std::size_t p) {
  const std::size_t size = bytes.size();
  if (p >= size) return std::nullopt;
  const auto tag = static_cast<unsigned char>(bytes[p]);
  std::size_t start = 0;
  std::size_t length = 0;
  if (tag >= 0x01 && tag <= 0x7F) {
    start = p + 1;
    length = tag;
  } else if (tag == 0x81) {
    if (size - p < 3) return std::nullopt;
    start = p + 3;
    length = little_endian(bytes, p + 1, 2);
  } else if (tag == 0x82) {
    if (size - p < 5) return std::nullopt;
    start = p + 5;
    const std::uint32_t declared = little_endian(bytes, p + 1, 4);
    if (declared > kLargestLongLength) return std::nullopt;
    length = declared;
  } else {
    return std::nullopt;
  }
  if (length > size - start) return std::nullopt;
  return bytes.substr(start, length);
}

bool is_printable_ascii_or_space(char byte) {
  return static_cast<unsigned char>(byte) - 0x20U < 0x5FU;
}

// The end of the run of printable ASCII characters and spaces that starts at `pos`: eight bytes
// at a time while all eight are such characters, then byte by byte.
std::size_t end_of_printable_ascii(std::string_view run, std::size_t pos) {
  constexpr std::uint64_t kEachByte = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  while (run.size() - pos >= sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, run.data() + pos, sizeof word);
    // A high bit where a byte is below 0x20 (the subtraction borrows), or is 0x7F or above (the
    // addition carries into it, or it was set already); exact as to whether any byte is.
    const std::uint64_t below_space = (word - kEachByte * 0x20) & ~word & kHighBits;
    const std::uint64_t delete_or_above = ((word + kEachByte * 0x01) | word) & kHighBits;
    if ((below_space | delete_or_above) != 0) break;
    pos += sizeof word;
  }
  while (pos < run.size() && is_printable_ascii_or_space(run[pos])) ++pos;
  return pos;
}

// Validates, trims and checks `run` in one pass that stops at the first byte that rules it out.
// A run that covers a later long-prefixed candidate stops at that candidate's 0x81/0x82 tag, a
// stray continuation byte after the ASCII "+", so overlapping long candidates are not scanned
// again and again: the work over all candidates stays linear in the blob.
std::optional<Candidate> accept(std::string_view run) {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t first = kNone;  // offset of the first character that is not White_Space
  std::size_t end = 0;        // offset just past the last such character
  std::size_t scalars = 0;    // characters from `first` up to the current position
  std::size_t scalars_to_end = 0;
  // A forbidden control that is White_Space (VT, FF, NEL) is trimmed away at either end, but
  // rules the text out as soon as a non-blank character follows it.
  bool blank_control_inside = false;

  std::size_t pos = 0;
  while (pos < run.size()) {
    const std::size_t start = pos;
    char32_t c = static_cast<unsigned char>(run[pos]);
    if (c > 0x20 && c < 0x7F) {
      // Printable ASCII, the bulk of most texts: neither blank nor a control character. The
      // printable characters and spaces that follow it are taken at once, with the counts one
      // character at a time would give.
      if (blank_control_inside) return std::nullopt;
      if (first == kNone) first = start;
      const std::size_t stop = end_of_printable_ascii(run, pos + 1);
      std::size_t last = stop;  // just past the run's last character that is not a space
      while (run[last - 1] == ' ') --last;
      scalars += stop - start;
      scalars_to_end = scalars - (stop - last);
      end = last;
      pos = stop;
      continue;
    }
    if (c == U' ') {
      // The space between words: blank, not a control character.
      ++pos;
      if (first != kNone) ++scalars;
      continue;
    }
    if (c < 0x80) {
      ++pos;
    } else {
      const auto decoded = text::decode_next(run, pos);
      if (!decoded) return std::nullopt;
      c = *decoded;
    }
    if (text::is_white_space(c)) {
      if (first != kNone) {
        ++scalars;
        if (c != U'\t' && c != U'\n' && c != U'\r' && text::is_control(c)) {
          blank_control_inside = true;
        }
      }
      continue;
    }
    if (text::is_control(c) || blank_control_inside) return std::nullopt;
    if (first == kNone) first = start;
    ++scalars;
    scalars_to_end = scalars;
    end = pos;
  }
  if (first == kNone) return std::nullopt;
  return Candidate{run.substr(first, end - first), scalars_to_end};
}

}  // namespace

std::optional<std::string_view> read_counted_string(std::string_view bytes, std::size_t position) {
  const auto counted = counted_bytes(bytes, position);
  if (!counted) return std::nullopt;
  const auto candidate = accept(*counted);
  if (!candidate) return std::nullopt;
  return candidate->text;
}

std::optional<std::string_view> find_attributed_body_text(std::string_view bytes) {
  const std::size_t marker = bytes.find(kClassNameMarker);
  if (marker == std::string_view::npos) return std::nullopt;

  std::optional<Candidate> best;
  std::size_t q = marker + kClassNameMarker.size();
  while (q < bytes.size()) {
    const void* found = std::memchr(bytes.data() + q, kStringTypeByte, bytes.size() - q);
    if (found == nullptr) break;
    q = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    const auto counted = counted_bytes(bytes, q + 1);
    ++q;
    // A run has at most as many characters as bytes: a shorter one can neither beat nor tie the
    // best so far, so its contents need no look.
    if (!counted || (best && counted->size() < best->scalars)) continue;
    auto candidate = accept(*counted);
    // Ties go to the later candidate.
    if (candidate && (!best || candidate->scalars >= best->scalars)) best = candidate;
  }
  if (!best) return std::nullopt;
  return best->text;
}

std::optional<std::string> decode_attributed_body(std::string_view bytes) {
  const auto text = find_attributed_body_text(bytes);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace parlivo::store
