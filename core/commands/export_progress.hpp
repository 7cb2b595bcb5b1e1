#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/commands/dispatcher.hpp"
#include "core/export/export_observer.hpp"

namespace parlivo::commands {

/// Names of the events an export sends to the page.
inline constexpr std::string_view kExportProgressEvent = "export-progress";
inline constexpr std::string_view kExportMissingEvent = "export-missing";
inline constexpr std::string_view kExportUnreadableEvent = "export-unreadable";
/// One conversation of a batch whose outcome is final.
inline constexpr std::string_view kExportBatchItemEvent = "export-batch-item";

/// Keeps the progress events of one export to a pace the page can follow: within a phase, a
/// new count passes once `interval` has gone by since the last one sent. The first report of
/// each phase and the one that completes it always pass, so the page sees every phase begin and
/// the final count of the copies; a count that would go backwards never passes, and neither does
/// a report that changes nothing.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressThrottle(Clock::duration interval) : interval_(interval) {}

  /// Whether `progress`, reported at `now`, is to be sent; if so it becomes the last one sent.
  bool admit(const exports::ExportProgress& progress, Clock::time_point now);

  /// The same within a batch, for the conversation at `position`: its first report, which tells
  /// the page which conversation is under way, then at most one each interval whatever the phase
  /// (a phase's start and end included), never backwards; so that thousands of small exports in
  /// a row send one report each, not the six each would send alone.
  bool admit_in_batch(const exports::ExportProgress& progress, std::size_t position,
                      Clock::time_point now);

 private:
  Clock::duration interval_;
  std::optional<exports::ExportProgress> last_sent_;
  std::size_t last_position_ = 0;
  Clock::time_point last_sent_at_{};
};

/// The payload of a progress event: {"phase": "reading"|"copying"|"converting"|"writing", "done",
/// "total"}.
Json progress_payload(const exports::ExportProgress& progress);

}  // namespace parlivo::commands
