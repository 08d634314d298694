/*
 * Derives the serving limits from two numbers, each raised to at least 1.
 */
#include "core/serving_bounds.h"

#include <algorithm>

namespace vexo::basekit::relay::detail {

// For 4 in service and nesting 3, the floor of 64 applies: hard limit 512, ceiling 448, extra
// workers 448 / 3 rounded up, 150. Later members use earlier ones, so their declaration order
// matters.
ServingBounds::ServingBounds(int inService, int nesting)
    : inService_(std::max(inService, 1)),
      nesting_(std::max(nesting, 1)),
      hardLimit_(kHardFactor * static_cast<std::size_t>(std::max(inService_, kHardFloor))),
      ceiling_(static_cast<int>(kHardFactor - 1) * std::max(inService_, kHardFloor)),
      extraWorkers_((ceiling_ + nesting_ - 1) / nesting_) {}

}  // namespace vexo::basekit::relay::detail
