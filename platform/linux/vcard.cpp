#include "platform/linux/vcard.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "core/common/text.hpp"

namespace parlivo::contacts {

namespace {

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  std::ranges::transform(upper, upper.begin(), [](char c) { return ascii_upper(c); });
  return upper;
}

/// Splits on `separator` wherever it is neither escaped by a backslash nor inside double quotes.
std::vector<std::string_view> split_unescaped(std::string_view text, char separator,
                                              bool honour_quotes) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (honour_quotes && c == '"') {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    out += (next == 'n' || next == 'N') ? '\n' : next;
  }
  return out;
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char upper = ascii_upper(c);
  if (upper >= 'A' && upper <= 'F') return upper - 'A' + 10;
  return std::nullopt;
}

std::string decode_quoted_printable(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '=' && i + 2 < value.size()) {
      const auto high = hex_digit(value[i + 1]);
      const auto low = hex_digit(value[i + 2]);
      if (high && low) {
        out += static_cast<char>(*high * 16 + *low);
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) text::append_utf8(out, static_cast<unsigned char>(byte));
  return out;
}

/// One property line after unfolding: name without its group, upper-cased parameters, raw value.
struct ContentLine {
  std::string name;
  std::vector<std::string> parameters;
  std::string_view value;

  bool has_parameter(std::string_view wanted) const {
    return std::ranges::find(parameters, wanted) != parameters.end();
  }

  bool is_quoted_printable() const {
    return has_parameter("ENCODING=QUOTED-PRINTABLE") || has_parameter("QUOTED-PRINTABLE");
  }

  bool is_latin1() const {
    return std::ranges::any_of(parameters, [](const std::string& parameter) {
      return parameter == "CHARSET=ISO-8859-1" || parameter == "CHARSET=LATIN1" ||
             parameter == "CHARSET=WINDOWS-1252";
    });
  }
};

std::optional<ContentLine> parse_content_line(std::string_view line) {
  bool quoted = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;

  const auto head = split_unescaped(line.substr(0, colon), ';', /*honour_quotes=*/true);
  std::string_view name = head.front();
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  ContentLine parsed{ascii_upper(name), {}, line.substr(colon + 1)};
  for (std::size_t i = 1; i < head.size(); ++i) parsed.parameters.push_back(ascii_upper(head[i]));
  return parsed;
}

/// The value as text: quoted-printable and Latin-1 decoded, malformed UTF-8 repaired.
std::string decoded_value(const ContentLine& line, std::string_view raw) {
  std::string bytes = line.is_quoted_printable() ? decode_quoted_printable(raw) : std::string(raw);
  if (line.is_latin1()) bytes = latin1_to_utf8(bytes);
  return text::decode_lossy(bytes);
}

/// A structured component (one of N's), whose list values are joined by a space.
std::string component_text(const ContentLine& line, std::string_view component) {
  std::string joined;
  for (const std::string_view item : split_unescaped(component, ',', /*honour_quotes=*/false)) {
    const std::string value = unescape(decoded_value(line, item));
    if (value.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += value;
  }
  return joined;
}

/// Physical lines joined back into logical ones: a line starting with a space or a tab continues
/// the one before, and a quoted-printable value ending with "=" continues on the next line.
std::vector<std::string> unfold(std::string_view file_text) {
  std::vector<std::string> physical;
  std::size_t start = 0;
  while (start < file_text.size()) {
    std::size_t end = file_text.find('\n', start);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = file_text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    physical.emplace_back(line);
    start = end + 1;
  }

  std::vector<std::string> logical;
  for (std::size_t i = 0; i < physical.size(); ++i) {
    const std::string& line = physical[i];
    if ((line.starts_with(' ') || line.starts_with('\t')) && !logical.empty()) {
      logical.back() += std::string_view(line).substr(1);
      continue;
    }
    logical.push_back(line);
    const auto parsed = parse_content_line(logical.back());
    if (!parsed || !parsed->is_quoted_printable()) continue;
    while (logical.back().ends_with('=') && i + 1 < physical.size()) {
      logical.back().pop_back();
      logical.back() += physical[++i];
    }
  }
  return logical;
}

}  // namespace

std::vector<VcardContact> parse_vcards(std::string_view file_text) {
  std::vector<VcardContact> cards;
  std::optional<VcardContact> card;
  bool card_has_name = false;
  // Cards nested inside a card (the AGENT property of old versions) describe someone else.
  int nesting = 0;

  for (const std::string& line_text : unfold(file_text)) {
    const auto line = parse_content_line(line_text);
    if (!line) continue;
    const std::string value_upper = ascii_upper(text::trim(text::decode_lossy(line->value)));
    if (line->name == "BEGIN" && value_upper == "VCARD") {
      if (nesting++ == 0) {
        card.emplace();
        card_has_name = false;
      }
      continue;
    }
    if (line->name == "END" && value_upper == "VCARD") {
      if (nesting > 0 && --nesting == 0 && card) {
        cards.push_back(std::move(*card));
        card.reset();
      }
      continue;
    }
    if (!card || nesting != 1) continue;

    if (line->name == "FN" && card->formatted_name.empty()) {
      card->formatted_name = unescape(decoded_value(*line, line->value));
    } else if (line->name == "N" && !card_has_name) {
      const auto components = split_unescaped(line->value, ';', /*honour_quotes=*/false);
      card->family_name = component_text(*line, components[0]);
      if (components.size() > 1) card->given_name = component_text(*line, components[1]);
      card_has_name = true;
    } else if (line->name == "TEL") {
      card->phone_numbers.push_back(unescape(decoded_value(*line, line->value)));
    } else if (line->name == "EMAIL") {
      const std::string address = unescape(decoded_value(*line, line->value));
      card->email_addresses.emplace_back(text::trim(address));
    }
  }
  // A last card cut off before its END line still describes a contact.
  if (card) cards.push_back(std::move(*card));
  return cards;
}

}  // namespace parlivo::contacts
