#pragma once

#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace parlivo {

/// An immutable text whose copies share one allocation: a value that thousands of records
/// repeat, a message's sender, is stored once however many records hold it, and a copy costs a
/// counter increment whatever its length. It reads as a std::string_view. The count is atomic,
/// so copies may live on different threads; the text itself never changes.
class SharedText {
 public:
  /// The empty text, which allocates nothing.
  SharedText() noexcept = default;
  /// A copy of `text` in one new allocation (none when it is empty).
  SharedText(std::string_view text);
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}

  SharedText(const SharedText& other) noexcept;
  SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept;
  SharedText& operator=(SharedText&& other) noexcept;
  ~SharedText();

  std::string_view view() const noexcept;
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return block_ == nullptr; }

  /// Equal texts, without looking at the characters when both share one allocation.
  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  // A template, so that a std::string or a literal compares as text rather than being copied
  // into a SharedText first.
  template <typename Text>
    requires std::convertible_to<const Text&, std::string_view>
  friend bool operator==(const SharedText& a, const Text& b) noexcept {
    return a.view() == std::string_view(b);
  }

 private:
  struct Block;
  Block* block_ = nullptr;
};

/// Writes the text itself, as for a std::string_view.
std::ostream& operator<<(std::ostream& out, const SharedText& text);

}  // namespace parlivo
