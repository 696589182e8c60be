#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>

#include "agent/box_queue.h"
#include "base/tasks.h"
#include "base/version.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "devcloud/queue_request.h"
#include "support/broker_cluster.h"
#include "support/eventually.h"

// A box connected to one node of a cluster whose classic queue lives on
// another node: the queue's node fails and comes back.
namespace tavix::test {
namespace {

using namespace std::chrono_literals;

int consumersOn(const std::string& queue)
{
    auto rows = BrokerCluster::ctl(1, {"list_consumers", "queue_name"});
    int count = 0;
    if (rows)
        for (const auto& row : *rows)
            count += !row.empty() && row[0] == queue;
    return count;
}

// One pass of the supervisor for the box's queue.
void pass(const std::shared_ptr<broker::Connection>& conn, const std::string& queue)
{
    if (!agent::IsConnectedToMessageQueue(*conn, queue))
        base::startTask([conn, queue] { broker::Serve(conn, queue, agent::Action); });
}

base::Result<std::string> version(const std::string& queue, std::chrono::milliseconds timeout)
{
    return devcloud::sendQueueRequest({BrokerCluster::url(1), queue, "version", timeout});
}

TEST(LostNodeTest, BoxWhoseQueueNodeFailedAnswersAgainWithinOnePassOnceTheNodeIsBack)
{
    TAVIX_REQUIRE_CLUSTER();
    BrokerCluster cluster;
    const std::string queue =
        std::to_string(::getpid() % 100000) + std::to_string(std::random_device{}() % 1000) + "-main";
    {
        // The queue lives where it was declared first: on node 2.
        auto onNode2 = broker::Dial(BrokerCluster::url(2));
        ASSERT_TRUE(onNode2) << onNode2.error().text();
        auto channel = (*onNode2)->Channel();
        ASSERT_TRUE(channel);
        ASSERT_TRUE(
            (*channel)->queueDeclare(queue, broker::QueueFlag::kDurable, {{"x-queue-type", std::string("classic")}}));
        ASSERT_TRUE((*onNode2)->Close());
    }
    ASSERT_EQ(BrokerCluster::queueNode(queue), BrokerCluster::nodeName(2));

    broker::ConnectionOptions options;
    options.pause = 1s;
    auto dialled = broker::Dial(BrokerCluster::url(1), options);
    ASSERT_TRUE(dialled) << dialled.error().text();
    std::shared_ptr<broker::Connection> conn = *dialled;
    pass(conn, queue);
    ASSERT_TRUE(eventually([&] { return consumersOn(queue) == 1; }, 30s));
    auto before = version(queue, 10s);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(*before, "v" TAVIX_VERSION "\n");

    ASSERT_TRUE(cluster.kill(2));
    // Passes while the node is down find the queue unavailable and change nothing.
    ASSERT_TRUE(eventually([&] { return BrokerCluster::queueState(queue) == "down"; }, 30s));
    pass(conn, queue);
    pass(conn, queue);

    ASSERT_TRUE(cluster.start(2));
    ASSERT_TRUE(eventually([&] { return BrokerCluster::queueState(queue) == "running"; }, 60s));
    // A request that waits in the queue until the box serves it again.
    auto duringRecovery = std::async(std::launch::async, [&] { return version(queue, 60s); });
    pass(conn, queue);
    auto after = version(queue, 30s);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, "v" TAVIX_VERSION "\n");
    auto asked = duringRecovery.get();
    ASSERT_TRUE(asked) << asked.error().text();
    EXPECT_EQ(*asked, "v" TAVIX_VERSION "\n");
    EXPECT_EQ(consumersOn(queue), 1);

    (void)conn->Close();
    EXPECT_TRUE(base::waitForTasks(30s));
    EXPECT_TRUE(BrokerCluster::deleteQueue(queue));
}

}  // namespace
}  // namespace tavix::test
