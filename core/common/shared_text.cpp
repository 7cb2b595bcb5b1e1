#include "core/common/shared_text.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <ostream>
#include <utility>

namespace parlivo {

// The counter and the size, then the characters, in the same allocation.
struct SharedText::Block {
  std::atomic<std::size_t> references;
  std::size_t size;

  char* characters() noexcept { return reinterpret_cast<char*>(this + 1); }
};

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  void* memory = ::operator new(sizeof(Block) + text.size());
  block_ = ::new (memory) Block{1, text.size()};
  std::memcpy(block_->characters(), text.data(), text.size());
}

SharedText::SharedText(const SharedText& other) noexcept : block_(other.block_) {
  // A new copy only needs the text to exist, which the copy it comes from guarantees.
  if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
}

SharedText& SharedText::operator=(const SharedText& other) noexcept {
  SharedText copy(other);
  std::swap(block_, copy.block_);
  return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  SharedText taken(std::move(other));
  std::swap(block_, taken.block_);
  return *this;
}

SharedText::~SharedText() {
  if (block_ == nullptr) return;
  // The last owner must see every other owner's last use before freeing.
  if (block_->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block_->~Block();
  ::operator delete(block_);
}

std::string_view SharedText::view() const noexcept {
  if (block_ == nullptr) return {};
  return {block_->characters(), block_->size};
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) {
  return out << text.view();
}

}  // namespace parlivo
