/*
 * Counts reloads in a fixed period, renewed lazily by the first request after it expires.
 */
#include "core/shell/page_recovery.hpp"

#include <utility>

namespace parlivo::shell {

PageRecoveryBudget::PageRecoveryBudget(std::function<Clock::time_point()> now)
    : now_(std::move(now)) {}

bool PageRecoveryBudget::allow_reload() {
  const Clock::time_point now = now_();
  // Refusals leave the start untouched; at exactly 60 s the old count still holds.
  if (!period_start_ || now - *period_start_ > kPeriod) {
    period_start_ = now;
    reloads_in_period_ = 0;
  }
  if (reloads_in_period_ >= kReloadsPerPeriod) return false;
  ++reloads_in_period_;
  return true;
}

}  // namespace parlivo::shell
