// The broker side of a box that runs for months: the supervisor's consumer
// check opens and closes a channel every few seconds and the link to the
// broker breaks now and then. Neither may leave memory behind.
#include <malloc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/internal/connection_impl.h"
#include "broker_test_support.h"
#include "support/tcp_proxy.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// Bytes the allocator has handed out and not had back, in every arena:
// uordblks counts the chunks taken from the arenas' heaps, hblkhd the large
// ones that were mapped on their own (which of the two a large block lands
// in depends on glibc's moving mmap threshold, so both count).
std::size_t inUseBytes()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

class BrokerMemoryTest : public BrokerTest {
protected:
    // Checks that each take a channel of their own for one passive
    // declaration and close it again: the costliest form of a check, the one
    // a tool makes and the one after the broker has closed the connection's
    // kept check channel.
    void consumerChecks(int count)
    {
        for (int i = 0; i < count; ++i) {
            base::Result<std::shared_ptr<broker::Channel>> check = conn_->Channel();
            ASSERT_TRUE(check.has_value()) << check.error().text();
            ASSERT_TRUE((*check)->HasConsumer(queue_));
            ASSERT_TRUE((*check)->Close().has_value());
        }
    }

    // Cuts the link; returns once the redialled connection serves the queue
    // again.
    void cutAndRecover()
    {
        std::shared_ptr<broker::internal::AmqpConnection> before = broker::ConnectionImpl::of(*conn_).current();
        proxy_.cutAll();
        ASSERT_TRUE(
            eventually([&] { return broker::ConnectionImpl::of(*conn_).current() != before && conn_->isUp(); }, 60s));
        ASSERT_TRUE(eventually([&] { return queueRow(queue_, {"consumers"}) == std::vector<std::string>{"1"}; }, 60s));
    }

    TcpProxy proxy_{kBrokerPort};
    std::shared_ptr<broker::Connection> conn_;
    std::string queue_;
};

TEST_F(BrokerMemoryTest, ConsumerChecksAndRedialsLeaveTheAllocatorsInUseBytesAtTheirLevel)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers bring allocators of their own, which glibc's statistics
    // do not see.
    GTEST_SKIP() << "glibc's allocator statistics do not count a sanitizer's allocations";
#endif
    broker::ConnectionOptions options;
    options.pause = 100ms;
    conn_ = dial(brokerUrl(proxy_.port()), options);
    queue_ = queueName("memory");
    serve(conn_, queue_, echoReply);
    ASSERT_TRUE(eventually([&] { return queueRow(queue_, {"consumers"}) == std::vector<std::string>{"1"}; }, 30s));

    // Warm-up: every buffer and arena the steady state needs is in place
    // after a few rounds of checks and redials.
    for (int round = 0; round < 3; ++round) {
        consumerChecks(50);
        cutAndRecover();
    }
    consumerChecks(50);
    const std::size_t level = inUseBytes();

    // Ten times as many checks as before on one connection (a box with one
    // printer makes a day's worth in a few hours), then more redials.
    consumerChecks(500);
    const std::size_t afterChecks = inUseBytes();
    for (int round = 0; round < 3; ++round) {
        cutAndRecover();
        consumerChecks(50);
    }
    const std::size_t afterRedials = inUseBytes();

    // A channel that is gone costs nothing: what stays is noise (log lines,
    // a rabbitmq-c buffer sized by the last frame), far below one retained
    // frame-sized pool page per channel number (128 KiB).
    constexpr std::size_t kSlack = 512 * 1024;
    EXPECT_LE(afterChecks, level + kSlack) << "grew by " << (afterChecks - level) / 1024 << " KiB over 500 checks";
    EXPECT_LE(afterRedials, level + kSlack) << "grew by " << (afterRedials - level) / 1024 << " KiB after redials";
}

}  // namespace
}  // namespace tavix::test
