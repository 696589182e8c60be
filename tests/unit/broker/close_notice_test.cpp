#include <gtest/gtest.h>

#include <thread>

#include "broker/internal/close_notice.h"
#include "broker/internal/delivery_stream.h"

namespace tavix::broker::internal {
namespace {

TEST(CloseNotice, TheFirstOutcomeCountsAndStaysReadableForLateReaders)
{
    CloseNotice notice;
    std::optional<base::Error> seen;
    std::thread waiter([&] { seen = notice.wait(); });
    notice.finish(base::Error{"lost"});
    notice.finish(std::nullopt);
    waiter.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->text(), "lost");
    EXPECT_EQ(notice.wait()->text(), "lost");

    CloseNotice closedByProgram;
    closedByProgram.finish(std::nullopt);
    closedByProgram.finish(base::Error{"too late"});
    EXPECT_EQ(closedByProgram.wait(), std::nullopt);
}

Delivery delivery(std::uint64_t tag)
{
    Delivery made;
    made.deliveryTag = tag;
    return made;
}

TEST(DeliveryBuffer, KeepsOrderAndEndingDropsWhatWasNotRead)
{
    DeliveryBuffer buffer;
    for (std::uint64_t tag = 1; tag <= 3; ++tag)
        buffer.push(delivery(tag));
    EXPECT_EQ(buffer.pop()->deliveryTag, 1u);
    EXPECT_EQ(buffer.pop()->deliveryTag, 2u);
    buffer.end();
    EXPECT_EQ(buffer.pop(), std::nullopt);
    buffer.push(delivery(4));
    EXPECT_EQ(buffer.pop(), std::nullopt);
}

}  // namespace
}  // namespace tavix::broker::internal
