// The body decoder on any blob: what it answers is a trimmed, printable UTF-8 text found in the
// blob itself, the longest of the candidates it is documented to consider, and both entry points
// agree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/common/text.hpp"
#include "core/store/attributed_body.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using parlivo::fuzz::check;
namespace store = parlivo::store;
namespace text = parlivo::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view blob = parlivo::fuzz::bytes_of(data, size);
  const auto view = store::find_attributed_body_text(blob);
  const auto copy = store::decode_attributed_body(blob);
  check(view.has_value() == copy.has_value(), "the view and the copy disagree on a text");
  if (!view) return 0;
  check(*view == *copy, "the view and the copy hold different texts");
  check(view->data() >= blob.data() && view->data() + view->size() <= blob.data() + blob.size(),
        "the text is not part of the blob");
  check(text::is_valid_utf8(*view), "the text is not UTF-8");
  check(!view->empty() && text::trim(*view) == *view, "the text is empty or not trimmed");
  for (std::size_t pos = 0; pos < view->size();) {
    const char32_t c = *text::decode_next(*view, pos);
    check(!text::is_control(c) || c == U'\t' || c == U'\n' || c == U'\r',
          "a control character other than TAB, LF or CR");
  }

  // The answer is the longest string introduced by a "+" after the first "NSString" (in scalar
  // values), the last one on a tie: the decoder's single pass, checked against every candidate.
  const std::size_t class_name = blob.find("NSString");
  check(class_name != std::string_view::npos, "a text without the NSString class name");
  std::optional<std::string_view> longest;
  std::size_t longest_scalars = 0;
  for (std::size_t plus = blob.find('+', class_name + 8); plus != std::string_view::npos;
       plus = blob.find('+', plus + 1)) {
    const auto candidate = store::read_counted_string(blob, plus + 1);
    if (!candidate) continue;
    const std::size_t scalars = text::count_scalars(*candidate);
    if (!longest || scalars >= longest_scalars) {
      longest = candidate;
      longest_scalars = scalars;
    }
  }
  check(longest && longest->data() == view->data() && longest->size() == view->size(),
        "the text is not the last of the longest candidates");
  return 0;
}
