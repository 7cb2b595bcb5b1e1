#include "core/commands/export_progress.hpp"

namespace parlivo::commands {

bool ProgressThrottle::admit(const exports::ExportProgress& progress, Clock::time_point now) {
  if (last_sent_) {
    if (progress.phase < last_sent_->phase) return false;
    if (progress.phase == last_sent_->phase) {
      // A file found missing lowers the total without moving the count: news all the same.
      if (progress.done < last_sent_->done ||
          (progress.done == last_sent_->done && progress.total == last_sent_->total)) {
        return false;
      }
      const bool completes_phase = progress.done >= progress.total;
      if (!completes_phase && now - last_sent_at_ < interval_) return false;
    }
  }
  last_sent_ = progress;
  last_sent_at_ = now;
  return true;
}

bool ProgressThrottle::admit_in_batch(const exports::ExportProgress& progress, std::size_t position,
                                      Clock::time_point now) {
  if (last_sent_ && position == last_position_) {
    if (now - last_sent_at_ < interval_) return false;
    if (progress.phase < last_sent_->phase) return false;
    if (progress.phase == last_sent_->phase &&
        (progress.done < last_sent_->done ||
         (progress.done == last_sent_->done && progress.total == last_sent_->total))) {
      return false;
    }
  }
  last_sent_ = progress;
  last_position_ = position;
  last_sent_at_ = now;
  return true;
}

Json progress_payload(const exports::ExportProgress& progress) {
  const char* phase = "reading";
  switch (progress.phase) {
    case exports::ExportPhase::reading:
      break;
    case exports::ExportPhase::copying:
      phase = "copying";
      break;
    case exports::ExportPhase::converting:
      phase = "converting";
      break;
    case exports::ExportPhase::writing:
      phase = "writing";
      break;
  }
  Json payload = Json::object();
  payload["phase"] = phase;
  payload["done"] = progress.done;
  payload["total"] = progress.total;
  return payload;
}

}  // namespace parlivo::commands
