#include "core/serving_bounds.h"

#include <algorithm>

namespace vexo::basekit::relay::detail {

ServingBounds::ServingBounds(int inService, int nesting)
    : inService_(std::max(inService, 1)),
      nesting_(std::max(nesting, 1)),
      hardLimit_(kHardFactor * static_cast<std::size_t>(std::max(inService_, kHardFloor))) {}

}  // namespace vexo::basekit::relay::detail
