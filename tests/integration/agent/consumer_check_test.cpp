// The consumer check that the cycle asks of the box's queue and of every
// peripheral's, on the real broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/box_queue.h"
#include "agent/inventory.h"
#include "base/tasks.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "peripheral/action.h"
#include "support/broker_vhost.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/spooler.h"
#include "support/text.h"

namespace tavix::agent {
namespace {

// A connection to a virtual host of its own on the local broker.
class ConsumerCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto dialled = broker::Dial(vhost.url());
        if (!dialled) {
            if (test::underCi())
                FAIL() << "RabbitMQ is not running (scripts/services starts it): " << dialled.error().text();
            GTEST_SKIP() << "RabbitMQ is not running: " << dialled.error().text();
        }
        conn = std::move(*dialled);
    }

    test::BrokerVhost vhost;
    std::shared_ptr<broker::Connection> conn;
};

TEST_F(ConsumerCheck, PeripheralQueueIsServedOnlyWhileItsServerRuns)
{
    const peripheral::Peripheral drawer = createPeripheral(17, "fffe", "fffd");
    const std::string queue = drawer.GetQueue();
    {
        test::LogCapture log;  // the failed inspection of a missing queue is logged
        EXPECT_FALSE(IsConnectedToMessageQueue(*conn, queue));
    }

    auto record = std::make_shared<const peripheral::Peripheral>(drawer);
    std::thread server(
        [&] { broker::Serve(conn, queue, peripheral::requestHandler(record, peripheral::PeripheralTools{})); });
    EXPECT_TRUE(test::eventually([&] { return IsConnectedToMessageQueue(*conn, queue); }, std::chrono::seconds(10)));
    EXPECT_TRUE(IsConnectedToMessageQueue(*conn, queue));

    ASSERT_TRUE(conn->Close());
    server.join();
    EXPECT_FALSE(IsConnectedToMessageQueue(*conn, queue));  // no channel on a closed connection
    EXPECT_TRUE(base::waitForTasks(std::chrono::seconds(30))) << base::runningTasks() << " tasks still run";
}

// The checks of a box at rest run on the one channel that the connection
// keeps for them: a cycle opens no channel on the broker. A check of a
// missing queue (which makes the broker close that channel) still answers
// false with its line, and the next check has a channel again.
TEST_F(ConsumerCheck, ChecksShareOneKeptChannelThatIsOpenedAgainAfterTheBrokerClosedIt)
{
    const std::string queue = "17-main";
    std::thread server([&] { broker::Serve(conn, queue, Action); });
    ASSERT_TRUE(test::eventually([&] { return IsConnectedToMessageQueue(*conn, queue); }, std::chrono::seconds(10)));
    // The connection's channels, by number: the server's and the checks'.
    const auto channels = [&] { return test::nonEmptyLines(vhost.listChannels("number")); };
    const std::vector<std::string> atRest = channels();
    ASSERT_EQ(atRest.size(), 2u) << vhost.listChannels("number consumer_count");

    for (int cycle = 0; cycle < 20; ++cycle)
        ASSERT_TRUE(IsConnectedToMessageQueue(*conn, queue));
    EXPECT_EQ(channels(), atRest);

    {
        test::LogCapture log;
        EXPECT_FALSE(IsConnectedToMessageQueue(*conn, "17-ffff-ffff"));
        EXPECT_THAT(log.text(), ::testing::StartsWith("Failed to inspect queue '17-ffff-ffff': "));
    }
    EXPECT_TRUE(IsConnectedToMessageQueue(*conn, queue));
    const std::vector<std::string> reopened = channels();
    // The checks' channel was opened again (the check above answered true
    // after the broker closed it); channel numbers are reused, so it may
    // well carry its old number.
    EXPECT_EQ(reopened.size(), 2u);
    EXPECT_TRUE(IsConnectedToMessageQueue(*conn, queue));
    EXPECT_EQ(channels(), reopened);

    ASSERT_TRUE(conn->Close());
    server.join();
    {
        test::LogCapture log;  // no channel to be had: false, and nothing said
        EXPECT_FALSE(IsConnectedToMessageQueue(*conn, queue));
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_TRUE(base::waitForTasks(std::chrono::seconds(30))) << base::runningTasks() << " tasks still run";
}

}  // namespace
}  // namespace tavix::agent
