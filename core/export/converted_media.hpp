#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "core/common/file_descriptor.hpp"

namespace parlivo::exports {

/// The contents the archive takes for a converted attachment: bytes in memory (a photo, a voice
/// message), or a file read through its descriptor and never held whole (a remuxed movie, or a
/// movie copied as it is).
class ConvertedMedia {
 public:
  // Implicit: converted bytes are converted media as they are.
  ConvertedMedia(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}
  ConvertedMedia(FileDescriptor file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  std::uint64_t size() const { return size_; }

  /// Copies into `data` up to `length` bytes from `offset`: how many, 0 only at the end (a file
  /// that ends before `size` is an error, ESTALE), or the errno of a failed read.
  std::expected<std::size_t, std::error_code> read(std::uint64_t offset, char* data,
                                                   std::size_t length) const;

 private:
  std::string bytes_;
  FileDescriptor file_;
  std::uint64_t size_ = 0;
};

}  // namespace parlivo::exports
