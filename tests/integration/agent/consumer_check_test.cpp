// The consumer check that the cycle asks of the box's queue and of every
// peripheral's, on the real broker.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/box_queue.h"
#include "agent/inventory.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "broker/tasks.h"
#include "peripheral/action.h"
#include "support/broker_vhost.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/spooler.h"

namespace tavix::agent {
namespace {

TEST(ConsumerCheck, PeripheralQueueIsServedOnlyWhileItsServerRuns)
{
    test::BrokerVhost vhost;
    auto conn = broker::Dial(vhost.url());
    if (!conn) {
        if (test::underCi())
            FAIL() << "RabbitMQ is not running (scripts/services starts it): " << conn.error().text();
        GTEST_SKIP() << "RabbitMQ is not running: " << conn.error().text();
    }
    const peripheral::Peripheral drawer = createPeripheral(17, "fffe", "fffd");
    const std::string queue = drawer.GetQueue();
    {
        test::LogCapture log;  // the failed inspection of a missing queue is logged
        EXPECT_FALSE(IsConnectedToMessageQueue(**conn, queue));
    }

    auto record = std::make_shared<const peripheral::Peripheral>(drawer);
    std::thread server(
        [&] { broker::Serve(*conn, queue, peripheral::requestHandler(record, peripheral::PeripheralTools{})); });
    EXPECT_TRUE(test::eventually([&] { return IsConnectedToMessageQueue(**conn, queue); }, std::chrono::seconds(10)));
    // Each check closed its channel again: only the server's stays open.
    EXPECT_TRUE(IsConnectedToMessageQueue(**conn, queue));

    ASSERT_TRUE((*conn)->Close());
    server.join();
    EXPECT_FALSE(IsConnectedToMessageQueue(**conn, queue));  // no channel on a closed connection
    EXPECT_TRUE(broker::waitForTasks(std::chrono::seconds(30))) << broker::runningTasks() << " tasks still run";
}

}  // namespace
}  // namespace tavix::agent
