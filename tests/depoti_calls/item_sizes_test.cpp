// The sizes of requests and replies are summed in 64 bits: items whose sizes saturate at INT_MAX
// add up to more than any message holds, never to a small or negative size that the size check
// of a call would let through.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include <relay/marshallers.h>

#include "depotiitems.h"

namespace {

using vexo::iface::depoti::items::SizeOf;

// Marshallers that only size: one item as large as a size can tell, and a small one.
struct Saturated {
    static int SizeOf(int) { return INT_MAX; }
};
struct Small {
    static int SizeOf(int) { return 4; }
};

TEST(ItemSizes, SaturatedItemsAddUpBeyondAnyMessage) {
    constexpr std::int64_t kMax = INT_MAX;
    const std::tuple<int, int, int> values{1, 2, 3};
    // A request: the header and one saturated item.
    EXPECT_EQ(SizeOf<std::tuple<Saturated>>(9, values, std::make_index_sequence<1>()), 9 + kMax);
    // A reply of two saturated items and a small one: beyond 32 bits altogether.
    EXPECT_EQ(
        (SizeOf<std::tuple<Saturated, Saturated, Small>>(0, values, std::make_index_sequence<3>())),
        2 * kMax + 4);
    // Only the first items count: those after are the out-parameters of a request.
    EXPECT_EQ((SizeOf<std::tuple<Small, Small>>(9, values, std::make_index_sequence<2>())), 17);
    EXPECT_EQ((SizeOf<std::tuple<>>(9, values, std::make_index_sequence<0>())), 9);
}

TEST(ItemSizes, AStringRequestItemIsSizedByTheRuntimesMarshaller) {
    const std::tuple<std::string> text{"abc"};
    EXPECT_EQ(SizeOf<std::tuple<vexo::basekit::relay::StringMarshaller>>(
                  9, text, std::make_index_sequence<1>()),
              16);
}

}  // namespace
