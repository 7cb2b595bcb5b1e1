#include "core/common/text.hpp"

namespace parlivo::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

namespace {

// One step of decoding at `pos`: the scalar value and its length in bytes, or, on a malformed
// sequence, no value and the length of its maximal subpart (at least 1): the longest start of
// a well-formed sequence there, the unit Unicode replaces with one U+FFFD. The ranges allowed
// for the second byte after E0, ED, F0 and F4 keep out overlong forms, surrogates and values
// past U+10FFFF.
struct DecodeStep {
  std::optional<char32_t> scalar;
  std::size_t length;
};

DecodeStep decode_step(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= bytes.size()) return {std::nullopt, i};
    const auto next = static_cast<unsigned char>(bytes[pos + i]);
    if (next < low || next > high) return {std::nullopt, i};
    low = 0x80, high = 0xBF;
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// Offset of the first malformed sequence, or the size when there is none.
std::size_t valid_prefix_length(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case; skip them without decoding.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const DecodeStep step = decode_step(bytes, pos);
    if (!step.scalar) return pos;
    pos += step.length;
  }
  return pos;
}

}  // namespace

std::optional<char32_t> decode_next(std::string_view bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const DecodeStep step = decode_step(bytes, pos);
  if (step.scalar) pos += step.length;
  return step.scalar;
}

bool is_valid_utf8(std::string_view bytes) {
  return valid_prefix_length(bytes) == bytes.size();
}

std::string decode_lossy(std::string_view bytes) {
  std::size_t pos = valid_prefix_length(bytes);
  std::string out(bytes.substr(0, pos));
  if (pos == bytes.size()) return out;
  out.reserve(bytes.size() + 2);
  while (pos < bytes.size()) {
    const DecodeStep step = decode_step(bytes, pos);
    if (step.scalar) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out += kReplacementCharacter;
    }
    pos += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Start of the scalar that ends just before `end`, in valid UTF-8.
std::size_t previous_scalar_start(std::string_view valid_utf8, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(valid_utf8[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string_view trim(std::string_view valid_utf8) {
  std::size_t begin = 0;
  while (begin < valid_utf8.size()) {
    std::size_t next = begin;
    const auto c = decode_next(valid_utf8, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  std::size_t end = valid_utf8.size();
  while (end > begin) {
    std::size_t start = previous_scalar_start(valid_utf8, end);
    std::size_t cursor = start;
    const auto c = decode_next(valid_utf8, cursor);
    if (!c || !is_white_space(*c)) break;
    end = start;
  }
  return valid_utf8.substr(begin, end - begin);
}

bool is_blank(std::string_view valid_utf8) {
  return trim(valid_utf8).empty();
}

std::string strip_object_replacement(std::string_view valid_utf8) {
  static constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";
  std::string out;
  out.reserve(valid_utf8.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = valid_utf8.find(kObjectReplacement, pos);
    out.append(valid_utf8.substr(pos, found - pos));
    if (found == std::string_view::npos) break;
    pos = found + kObjectReplacement.size();
  }
  return out;
}

std::size_t count_scalars(std::string_view valid_utf8) {
  std::size_t count = 0;
  for (const char byte : valid_utf8) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace parlivo::text
