#include "core/shell/page_zoom.hpp"

#include <gtest/gtest.h>

namespace parlivo::shell {
namespace {

struct ZoomCase {
  double current;
  PageZoomStep step;
  double expected;
};

TEST(PageZoom, StepsThroughTheLevelsAndStopsAtTheEnds) {
  constexpr ZoomCase cases[] = {
      {1.0, PageZoomStep::in, 1.1},
      {1.0, PageZoomStep::out, 0.9},
      {1.75, PageZoomStep::in, 2.0},
      {2.0, PageZoomStep::out, 1.75},
      {3.0, PageZoomStep::in, 3.0},
      {0.5, PageZoomStep::out, 0.5},
      // A level the engine rounded, and one between two steps.
      {1.2499999, PageZoomStep::in, 1.5},
      {1.3, PageZoomStep::in, 1.5},
      {1.3, PageZoomStep::out, 1.25},
      {2.5, PageZoomStep::actual_size, 1.0},
  };
  for (const auto& [current, step, expected] : cases) {
    EXPECT_DOUBLE_EQ(next_page_zoom(current, step), expected)
        << current << " step " << static_cast<int>(step);
  }
}

}  // namespace
}  // namespace parlivo::shell
