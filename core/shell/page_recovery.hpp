#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace parlivo::shell {

/// How often a page whose process died (a crash, or memory exhausted) is loaded afresh: three
/// times within a minute of the first reload, after which a page that keeps dying is left
/// alone, since loading it again would only loop. The next minute starts a new budget.
class PageRecoveryBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kReloadsPerPeriod = 3;
  static constexpr std::chrono::seconds kPeriod{60};

  /// `now` reads the time; tests pass a clock of their own.
  explicit PageRecoveryBudget(std::function<Clock::time_point()> now = Clock::now);

  /// Whether the page may be loaded again now; a reload allowed is taken from the budget.
  bool allow_reload();

 private:
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> period_start_;
  int reloads_in_period_ = 0;
};

}  // namespace parlivo::shell
