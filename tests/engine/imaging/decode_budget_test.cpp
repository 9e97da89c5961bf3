// Decodings that declare memory hold it while they run: together they stay within the budget, a
// waiting one goes on once others end, and one that declares more than the whole budget never runs.

#include "engine/imaging/DecodeBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace {

constexpr long long kMB = 1 << 20;

} // namespace

TEST(DecodeBudget, DecodingsTogetherStayWithinTheBudget)
{
    auto first = std::make_unique<DecodingReservation>(400 * kMB, false);
    EXPECT_TRUE(first->Held());
    EXPECT_FALSE(DecodingReservation(400 * kMB, false).Held());
    EXPECT_TRUE(DecodingReservation(100 * kMB, false).Held());
    EXPECT_TRUE(DecodingReservation(0, false).Held());
    EXPECT_FALSE(DecodingReservation(kDeclaredMemoryBudget + 1, true).Held());

    // A decoding that waits goes on once the one holding the room ends.
    auto waiting = std::async(std::launch::async, [] { return DecodingReservation(400 * kMB, true).Held(); });
    first.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready); // hang guard
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(DecodingReservation(kDeclaredMemoryBudget, false).Held());
}
