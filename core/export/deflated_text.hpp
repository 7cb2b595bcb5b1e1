#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/common/c_ptr.hpp"
#include "core/common/pooled_thread.hpp"
#include "core/export/zip_writer.hpp"

namespace parlivo::exports {

// Speed over the last bytes: the user waits for the whole archive, and without media nothing
// hides the compression. On transcripts of 100,000 messages libdeflate's fastest level is 7 to
// 13 times as fast as zlib's highest, for 9 to 12% more bytes (bench/README.md).
constexpr int text_deflate_level = 1;

using Compressor = c_ptr<libdeflate_compressor, libdeflate_free_compressor>;

/// A text deflated whole, from the moment it is added, on a thread of its own: the entries
/// written before it hide the work. A short one is deflated when its entry is written, in less
/// time than waking a thread would take.
class ZipWriter::DeflatedText {
 public:
  explicit DeflatedText(std::string_view text) : text_(text) {
    constexpr std::size_t deflated_on_its_own_thread_from = 64 << 10;
    if (text_.size() < deflated_on_its_own_thread_from) return;
    try {
      worker_ = PooledThread([this] { deflate(); });
    } catch (const std::system_error&) {
      // No thread to be had: the text is deflated when its entry is written.
    }
  }
  ~DeflatedText() {
    if (worker_.joinable()) worker_.join();
  }
  DeflatedText(const DeflatedText&) = delete;
  DeflatedText& operator=(const DeflatedText&) = delete;

  /// Waits for the compression; false when it could not get its memory.
  bool finish() {
    if (worker_.joinable()) {
      worker_.join();
    } else if (!finished_) {
      deflate();
    }
    return deflated_ != nullptr;
  }

  std::string_view text() const { return text_; }
  std::string_view deflated() const { return {deflated_.get(), deflated_size_}; }
  std::uint32_t crc() const { return crc_; }

 private:
  void deflate() noexcept {
    finished_ = true;
    const Compressor compressor(libdeflate_alloc_compressor(text_deflate_level));
    if (!compressor) return;
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), text_.size());
    // Left uninitialised: only the pages the compressed bytes fill are ever touched.
    std::unique_ptr<char[]> output(new (std::nothrow) char[bound]);
    if (!output) return;
    deflated_size_ = libdeflate_deflate_compress(compressor.get(), text_.data(), text_.size(),
                                                 output.get(), bound);
    crc_ = libdeflate_crc32(0, text_.data(), text_.size());
    // Within the bound the compression cannot run out of room.
    if (deflated_size_ != 0) deflated_ = std::move(output);
  }

  std::string_view text_;
  std::unique_ptr<char[]> deflated_;
  std::size_t deflated_size_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  PooledThread worker_;
};

}  // namespace parlivo::exports
