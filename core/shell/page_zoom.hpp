#pragma once

#include <algorithm>
#include <array>

namespace parlivo::shell {

/// The page zoom levels that the View menu's Zoom In and Zoom Out step through, those of the
/// Mac's own web browser: 200 % lets the page reflow to one column at the smallest window.
inline constexpr std::array kPageZoomLevels{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                            1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

enum class PageZoomStep { in, out, actual_size };

/// The zoom level after `step` from `current`: the next level above or below it (a level
/// between two steps goes to the nearer one in that direction), held within the table's ends;
/// 1 for the actual size.
constexpr double next_page_zoom(double current, PageZoomStep step) {
  // Levels set by the web engine may differ from the table's in their last bits.
  constexpr double tolerance = 0.001;
  switch (step) {
    case PageZoomStep::in: {
      const auto* above = std::find_if(kPageZoomLevels.begin(), kPageZoomLevels.end(),
                                       [&](double level) { return level > current + tolerance; });
      return above == kPageZoomLevels.end() ? kPageZoomLevels.back() : *above;
    }
    case PageZoomStep::out: {
      const auto below = std::find_if(kPageZoomLevels.rbegin(), kPageZoomLevels.rend(),
                                      [&](double level) { return level < current - tolerance; });
      return below == kPageZoomLevels.rend() ? kPageZoomLevels.front() : *below;
    }
    case PageZoomStep::actual_size:
      return 1.0;
  }
  return 1.0;
}

}  // namespace parlivo::shell
