// The names attachments take in the archive, from names chosen by whoever sent them: each is one
// harmless path component of UTF-8 within the length limit, and the names of one folder differ.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "core/common/text.hpp"
#include "core/export/file_names.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace text = parlivo::text;
using parlivo::fuzz::check;

/// One media folder per process, emptied for each input.
const fs::path& folder() {
  static const fs::path path = [] {
    fs::path made =
        fs::temp_directory_path() / ("parlivo-fuzz-file-names-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder(), ignored);
    });
    return made;
  }();
  return path;
}

void check_component(const std::string& name, std::size_t limit) {
  check(!name.empty() && name != "." && name != "..", "a name that names no file", name);
  check(name.size() <= limit, "a name longer than the limit", name);
  check(text::is_valid_utf8(name), "a name that is not UTF-8", name);
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = *text::decode_next(name, pos);
    check(c != U'/' && c != U'\\' && c != U':' && !text::is_control(c),
          "a separator or a control character in a name", name);
    check(std::u32string_view(U"\"*<>?|\u2028\u2029").find(c) == std::u32string_view::npos,
          "a character FAT, exFAT or NTFS refuse, or that ends a reference or a line", name);
    check(c != U'\u061C' && c != U'\u200E' && c != U'\u200F' &&
              !(c >= U'\u202A' && c <= U'\u202E') && !(c >= U'\u2066' && c <= U'\u2069'),
          "a bidirectional control in a name", name);
  }
  check(!name.ends_with('.') && !name.ends_with(' '), "a name Windows would cut", name);
  std::string base = name.substr(0, name.find('.'));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool numbered_device = base.size() == 4 &&
                               (base.starts_with("COM") || base.starts_with("LPT")) &&
                               base[3] >= '1' && base[3] <= '9';
  check(base != "CON" && base != "PRN" && base != "AUX" && base != "NUL" && !numbered_device,
        "a device name Windows keeps", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Up to the limit of the media names.
  const std::size_t limit =
      input.ConsumeIntegralInRange<std::size_t>(24, parlivo::exports::media_name_limit);
  std::error_code error;
  fs::remove_all(folder(), error);
  fs::create_directories(folder());

  parlivo::exports::UniqueFileNames unique_names(limit);
  std::set<std::string> names;  // as a volume that ignores ASCII case compares them
  while (input.remaining_bytes() > 0 && names.size() < 8) {
    const std::string wished = input.ConsumeRandomLengthString(400);
    const std::string sanitized = parlivo::exports::sanitize_file_name(wished);
    check_component(sanitized, sanitized.size());
    check(text::trim(sanitized) == sanitized, "a name with white space at an end", sanitized);
    for (unsigned long n : {2UL, 1000UL}) {
      const std::string numbered = parlivo::exports::numbered_file_name(sanitized, n);
      check_component(numbered, numbered.size());
    }
    const std::string unique = unique_names.claim(wished);
    check_component(unique, limit);
    std::string folded = unique;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check(names.insert(folded).second, "two attachments of one folder got the same name", unique);
    std::ofstream(folder() / unique).put('x');
    check(fs::exists(folder() / unique, error), "a name the file system does not take", unique);
  }
  return 0;
}
