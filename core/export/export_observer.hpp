#pragma once

#include <cstdint>

namespace parlivo::exports {

/// The stages of an export, in the order they happen.
enum class ExportPhase {
  reading,     ///< reading the conversation from the Messages database
  copying,     ///< copying attachment files: `done` of `total` files
  converting,  ///< writing the archive with converted media: `done` of `total` converted files
  writing,     ///< writing the archive: `done` of `total` bytes of content
};

struct ExportProgress {
  ExportPhase phase = ExportPhase::reading;
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  friend bool operator==(const ExportProgress&, const ExportProgress&) = default;
};

/// Optional listener of one export: told how far it is, and asked between two files (and while
/// the archive is written) whether to stop. A stopped export leaves the output folder as it
/// found it. The defaults observe nothing and never stop.
struct ExportObserver {
  virtual ~ExportObserver() = default;
  virtual void on_progress(const ExportProgress& progress) { (void)progress; }
  virtual bool cancel_requested() const { return false; }
  /// The export stops for want of room: the archive needs about `needed_bytes` and the folder's
  /// volume has `available_bytes`.
  virtual void on_not_enough_space(std::uint64_t needed_bytes, std::uint64_t available_bytes) {
    (void)needed_bytes;
    (void)available_bytes;
  }
};

}  // namespace parlivo::exports
