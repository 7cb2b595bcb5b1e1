#include "core/export/transcript.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "core/common/text.hpp"

namespace parlivo::exports {

namespace {

struct CivilDateTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian calendar from a count of seconds since 1970-01-01T00:00:00, on 64-bit
// years: std::chrono's year stops at 32767, which far-off stored dates can pass.
CivilDateTime civil_from_seconds(std::int64_t seconds) {
  constexpr std::int64_t seconds_per_day = 86'400;
  std::int64_t days = seconds / seconds_per_day;
  std::int64_t of_day = seconds % seconds_per_day;
  if (of_day < 0) {
    of_day += seconds_per_day;
    --days;
  }
  // Days to civil date over 400-year eras (H. Hinnant's well-known algorithm).
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t day_of_era = days - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<unsigned>(of_day / 3'600),
          static_cast<unsigned>(of_day % 3'600 / 60),
          static_cast<unsigned>(of_day % 60)};
}

// U+2060 WORD JOINER: invisible, and not a character any reader skips as blank.
constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";

// The length of the line break at `pos` (0 when there is none): LF, VT, FF, CR, the information
// separators U+001C–U+001E, NEL, and the line and paragraph separators U+2028 and U+2029, which
// some readers all take as the end of a line.
std::size_t line_break_length(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if ((byte >= 0x0A && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x1E)) return 1;
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// What a reader may pass over at the start of a line before it looks for an entry: white space
// and the invisible format characters (soft hyphen, Arabic letter mark, Mongolian vowel
// separator, zero-width characters, directional marks, embeddings, overrides and isolates, word
// joiner and invisible operators, byte-order mark).
bool is_skippable_at_line_start(char32_t c) {
  return text::is_white_space(c) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Advances past `min` to `max` ASCII digits; false when there are fewer than `min`.
bool skip_digits(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max) {
  std::size_t count = 0;
  while (count < max && pos < text.size() && is_ascii_digit(text[pos])) ++pos, ++count;
  return count >= min;
}

// Whether `text` at `pos` starts with a numeric date and a time, the way dated entries of chat
// exports without brackets begin: "1/2/24, 9:05", "01.02.2024 09:05", "2024-02-01 09:05".
bool starts_with_date_and_time(std::string_view text, std::size_t pos) {
  const auto date_separator = [&](std::size_t at) {
    return at < text.size() && (text[at] == '/' || text[at] == '.' || text[at] == '-');
  };
  if (!skip_digits(text, pos, 1, 4) || !date_separator(pos)) return false;
  if (!skip_digits(text, ++pos, 1, 2) || !date_separator(pos)) return false;
  if (!skip_digits(text, ++pos, 1, 4)) return false;
  if (pos < text.size() && text[pos] == ',') ++pos;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = text::decode_next(text, next);
    if (!c || (*c != U' ' && *c != U'\t' && *c != 0xA0 && *c != 0x202F)) break;
    pos = next;
  }
  if (!skip_digits(text, pos, 1, 2)) return false;
  if (pos >= text.size() || (text[pos] != ':' && text[pos] != '.')) return false;
  return skip_digits(text, ++pos, 2, 2);
}

// The first character at or after `pos` that a reader does not pass over at the start of a line.
std::size_t first_visible(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    // ASCII, on nearly every line, is told without decoding: only its blanks are skipped.
    if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
      if (byte != ' ' && (byte < 0x09 || byte > 0x0D)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const auto c = text::decode_next(text, next);
    if (!c || !is_skippable_at_line_start(*c)) break;
    pos = next;
  }
  return pos;
}

// Whether a line whose first visible character is at `pos` could be read as the start of an
// entry: an opening square bracket, whatever follows it (readers accept many date forms inside),
// or a date and a time.
bool looks_like_entry(std::string_view text, std::size_t pos) {
  return pos < text.size() && (text[pos] == '[' || starts_with_date_and_time(text, pos));
}

constexpr std::string_view kSingleLeftAngleQuote = "\xE2\x80\xB9";   // U+2039 ‹
constexpr std::string_view kSingleRightAngleQuote = "\xE2\x80\xBA";  // U+203A ›

// Whether a line could be read as an attachment reference ("<Pièce jointe : …>" and the like of
// other exports): an opening "<" or "‹" as its first visible character, then, before the line
// feed that ends it, a colon and a closing ">" or "›", in either order ("<ADV>StarHub: …" is
// read so too). The line feed is the widest end a reader gives a line, so every narrower line is
// covered. Each line is searched once, from its first query on, which keeps the scan linear.
class ReferenceShapes {
 public:
  explicit ReferenceShapes(std::string_view text) : text_(text) {}

  bool at(std::size_t pos) {
    if (pos >= text_.size()) return false;
    if (text_[pos] != '<' && !text_.substr(pos).starts_with(kSingleLeftAngleQuote)) return false;
    if (pos >= line_end_) search_line(pos);
    return last_colon_ != std::string_view::npos && last_colon_ > pos &&
           last_closer_ != std::string_view::npos && last_closer_ > pos;
  }

 private:
  // Only the rest of the line from `from` is searched: what comes before it on the line opens
  // no later query.
  void search_line(std::size_t from) {
    line_end_ = std::min(text_.find('\n', from), text_.size());
    const std::string_view rest = text_.substr(from, line_end_ - from);
    const auto last = [&](std::size_t found) {
      return found == std::string_view::npos ? found : from + found;
    };
    last_colon_ = last(rest.rfind(':'));
    const std::size_t angle = last(rest.rfind('>'));
    const std::size_t quote = last(rest.rfind(kSingleRightAngleQuote));
    // npos is the largest value: the greater of two found places, or the one found.
    last_closer_ = angle == std::string_view::npos   ? quote
                   : quote == std::string_view::npos ? angle
                                                     : std::max(angle, quote);
  }

  std::string_view text_;
  std::size_t line_end_ = 0;
  std::size_t last_colon_ = std::string_view::npos;
  std::size_t last_closer_ = std::string_view::npos;
};

// Whether the byte can begin a line break of line_break_length: everything else is passed
// over without a look at what follows.
bool may_start_line_break(unsigned char byte) {
  return byte < 0x20 || byte == 0xC2 || byte == 0xE2;
}

// Puts a word joiner before the first visible character of every line of the entry, after the
// first, that could be read as the start of an entry, and of every line before the entry's own
// references (those of a name's breaks, and the text's, its first included) that could be read
// as an attachment reference: no text can forge an entry or claim a file. `out` holds the entry
// from `entry_start` on; its text runs from `body_start` to `references_start`, where the
// entry's own references begin (never guarded). Other lines stay byte for byte, and `out` is
// only rebuilt when a line needs the joiner.
void guard_lines(std::string& out, std::size_t entry_start, std::size_t body_start,
                 std::size_t references_start) {
  const std::string_view entry = std::string_view(out).substr(entry_start);
  body_start -= entry_start;
  references_start -= entry_start;
  // The text's first line starts inside the entry's first line (or after the name's breaks), so
  // it is looked at apart, and its guard put in its place among the others at the end.
  std::optional<std::size_t> body_guard;
  if (body_start < references_start) {
    const std::size_t visible = first_visible(entry, body_start);
    if (visible < references_start && ReferenceShapes(entry).at(visible)) body_guard = visible;
  }
  // Found in a first pass over the unchanged entry, inserted after: the scan reads only the
  // entry's own bytes, whatever is inserted. Nearly every entry has none, and no allocation.
  std::vector<std::size_t> guards;
  ReferenceShapes references(entry);
  std::size_t pos = 0;
  while (pos < entry.size()) {
    if (!may_start_line_break(static_cast<unsigned char>(entry[pos]))) {
      ++pos;
      continue;
    }
    const std::size_t length = line_break_length(entry, pos);
    if (length == 0) {
      ++pos;
      continue;
    }
    // Breaks among the skipped characters lead to the same first visible character: each
    // line start is looked at once, which keeps the scan linear.
    const std::size_t visible = first_visible(entry, pos + length);
    if (looks_like_entry(entry, visible) ||
        (visible < references_start && references.at(visible))) {
      guards.push_back(visible);
    }
    pos = std::max(visible, pos + length);
  }
  if (body_guard) {
    const auto place = std::ranges::lower_bound(guards, *body_guard);
    if (place == guards.end() || *place != *body_guard) guards.insert(place, *body_guard);
  }
  if (guards.empty()) return;
  std::string guarded;
  guarded.reserve(entry.size() + guards.size() * kWordJoiner.size());
  std::size_t copied = 0;
  for (const std::size_t next : guards) {
    guarded.append(entry, copied, next - copied);
    guarded += kWordJoiner;
    copied = next;
  }
  guarded.append(entry, copied);
  out.resize(entry_start);
  out += guarded;
}

// The sender as the entry writes it: an importer takes everything up to the first colon followed
// by a blank after the date for the sender, so a name holding one would hand the rest of its
// name, and the line, to someone else ("Moi: FAUX", "Moi:\tFAUX"). A word joiner after every
// colon followed by a White_Space character keeps the name's look and breaks that separator.
void append_sender(std::string& entry, std::string_view sender) {
  std::size_t copied = 0;
  for (std::size_t colon = sender.find(':'); colon != std::string_view::npos;
       colon = sender.find(':', colon + 1)) {
    std::size_t next = colon + 1;
    const auto following = text::decode_next(sender, next);
    if (!following || !text::is_white_space(*following)) continue;
    entry.append(sender, copied, colon + 1 - copied);
    entry += kWordJoiner;
    copied = colon + 1;
  }
  entry.append(sender, copied);
}

// Two decimal digits of a value below 100.
char* put_two_digits(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
  return at + 2;
}

// "dd/mm/yyyy, HH:MM:SS" in the local wall-clock time of `date`, written without printf: it is
// on every entry. Years outside 0–9999 (far-off stored dates) take the general form.
void append_message_date(std::string& out, const MessageDate& date) {
  const CivilDateTime local = civil_from_seconds(date.unix_seconds + date.utc_offset_seconds);
  char buffer[64];
  if (local.year < 0 || local.year > 9'999) {
    const int length =
        std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04" PRId64 ", %02u:%02u:%02u", local.day,
                      local.month, local.year, local.hour, local.minute, local.second);
    out.append(buffer, static_cast<std::size_t>(length));
    return;
  }
  const auto year = static_cast<unsigned>(local.year);
  char* at = put_two_digits(buffer, local.day);
  *at++ = '/';
  at = put_two_digits(at, local.month);
  *at++ = '/';
  at = put_two_digits(at, year / 100);
  at = put_two_digits(at, year % 100);
  *at++ = ',';
  *at++ = ' ';
  at = put_two_digits(at, local.hour);
  *at++ = ':';
  at = put_two_digits(at, local.minute);
  *at++ = ':';
  at = put_two_digits(at, local.second);
  out.append(buffer, static_cast<std::size_t>(at - buffer));
}

constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";

// The text as normalize_message_text makes it, as a view into `text` when only trimming is
// needed (no CR, no U+FFFC: nearly every message), else built in `scratch`.
std::string_view normalized_view(std::string_view text, std::string& scratch) {
  if (text.find('\r') == std::string_view::npos &&
      text.find(kObjectReplacement) == std::string_view::npos) {
    return text::trim(text);
  }
  scratch = normalize_message_text(text);
  return scratch;
}

// Appends the entry of `message` to `out`; `scratch` holds a text that needs more than trimming.
void append_transcript_entry(std::string& out, const ChatMessage& message, std::string& scratch) {
  const std::size_t entry_start = out.size();
  out += '[';
  append_message_date(out, message.date);
  out += "] ";
  append_sender(out, std::string_view(message.sender));
  out += ": ";
  const std::size_t body_start = out.size();
  const std::string_view text = normalized_view(message.text, scratch);
  out += text;
  const std::size_t references_start = out.size();
  bool first_line = text.empty();
  for (const auto& attachment : message.attachments) {
    if (!first_line) out += '\n';
    first_line = false;
    out += "<Pièce jointe : ";
    out += attachment.label;
    out += '>';
  }
  out += '\n';
  guard_lines(out, entry_start, body_start, references_start);
}

// What the transcript of `messages` will take, near enough for one reservation: the texts and
// names, the date and the separators, the attachment lines.
std::size_t estimated_transcript_size(const std::vector<ChatMessage>& messages) {
  constexpr std::size_t entry_overhead = 28;
  constexpr std::size_t attachment_overhead = 20;
  std::size_t size = 0;
  for (const auto& message : messages) {
    size += std::string_view(message.sender).size() + message.text.size() + entry_overhead;
    for (const auto& attachment : message.attachments) {
      size += attachment.label.size() + attachment_overhead;
    }
  }
  return size;
}

}  // namespace

std::string normalize_message_text(std::string_view text) {
  const std::string stripped = text::strip_object_replacement(text);
  std::string unified;
  unified.reserve(stripped.size());
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    if (stripped[i] != '\r') {
      unified += stripped[i];
      continue;
    }
    unified += '\n';
    if (i + 1 < stripped.size() && stripped[i + 1] == '\n') ++i;
  }
  return std::string(text::trim(unified));
}

std::string format_message_date(const MessageDate& date) {
  std::string formatted;
  append_message_date(formatted, date);
  return formatted;
}

std::string format_transcript_line(const ChatMessage& message) {
  std::string entry;
  std::string scratch;
  append_transcript_entry(entry, message, scratch);
  return entry;
}

bool has_transcript_entry(const ChatMessage& message) {
  if (!message.attachments.empty()) return true;
  // Some character left after normalisation: one that is neither White_Space (CR and LF are)
  // nor U+FFFC. Nearly always the first one.
  const std::string_view text = message.text;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos).starts_with(kObjectReplacement)) {
      pos += kObjectReplacement.size();
      continue;
    }
    const auto c = text::decode_next(text, pos);
    if (!c || !text::is_white_space(*c)) return true;
  }
  return false;
}

std::string build_transcript(const std::vector<ChatMessage>& messages) {
  std::vector<std::reference_wrapper<const ChatMessage>> ordered(messages.begin(), messages.end());
  const auto instant = [](const ChatMessage& message) { return message.date.unix_seconds; };
  // Messages are read in order of their dates: the sort is nearly always a check.
  if (!std::ranges::is_sorted(ordered, std::less{}, instant)) {
    std::ranges::stable_sort(ordered, std::less{}, instant);
  }
  std::string transcript;
  transcript.reserve(estimated_transcript_size(messages));
  std::string scratch;
  for (const ChatMessage& message : ordered) {
    if (has_transcript_entry(message)) append_transcript_entry(transcript, message, scratch);
  }
  return transcript;
}

}  // namespace parlivo::exports
