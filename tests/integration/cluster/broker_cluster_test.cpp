#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "broker/channel.h"
#include "broker/connection.h"
#include "support/broker_cluster.h"
#include "support/eventually.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

std::string freshQueueName()
{
    return "tavix-cluster-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
}

// Whether a passive declaration of `queue` through a fresh channel of
// `connection` succeeds; the error's reply code when it does not.
int passiveDeclareCode(broker::Connection& connection, const std::string& queue)
{
    auto channel = connection.Channel();
    if (!channel)
        return -1;
    auto declared = (*channel)->queueDeclarePassive(queue);
    if (!declared)
        return declared.error().brokerReplyCode();
    (void)(*channel)->Close();
    return 0;
}

// A classic queue lives on the node whose connection declared it; with that
// node killed, the other nodes still list it but cannot reach it, until the
// node is restarted and rejoins with the queue's data.
TEST(BrokerClusterTest, QueueOfAKilledNodeIsUnavailableUntilTheNodeIsBack)
{
    TAVIX_REQUIRE_CLUSTER();
    BrokerCluster cluster;
    const std::string queue = freshQueueName();

    {
        auto onNode2 = broker::Dial(BrokerCluster::url(2));
        ASSERT_TRUE(onNode2) << onNode2.error().text();
        auto channel = (*onNode2)->Channel();
        ASSERT_TRUE(channel) << channel.error().text();
        auto declared = (*channel)->queueDeclare(queue, broker::QueueFlag::kDurable);
        ASSERT_TRUE(declared) << declared.error().text();
        ASSERT_TRUE((*onNode2)->Close());
    }
    EXPECT_EQ(BrokerCluster::queueNode(queue), BrokerCluster::nodeName(2));

    auto onNode1 = broker::Dial(BrokerCluster::url(1));
    ASSERT_TRUE(onNode1) << onNode1.error().text();
    EXPECT_EQ(passiveDeclareCode(**onNode1, queue), 0);

    auto killed = cluster.kill(2);
    ASSERT_TRUE(killed) << killed.error().text();
    EXPECT_EQ(BrokerCluster::status(2), "down");
    EXPECT_TRUE(eventually([&] { return BrokerCluster::queueState(queue) == "down"; }, 30s))
        << "node 1 lists the queue as '" << BrokerCluster::queueState(queue) << "'";
    // 404: "home node ... of durable queue ... is down or inaccessible".
    EXPECT_EQ(passiveDeclareCode(**onNode1, queue), 404);

    auto started = cluster.start(2);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(BrokerCluster::status(2), "running");
    EXPECT_EQ(BrokerCluster::queueNode(queue), BrokerCluster::nodeName(2));
    EXPECT_TRUE(eventually([&] { return passiveDeclareCode(**onNode1, queue) == 0; }, 30s));
    EXPECT_EQ(BrokerCluster::queueState(queue), "running");

    EXPECT_TRUE((*onNode1)->Close());
    EXPECT_TRUE(BrokerCluster::deleteQueue(queue));
}

}  // namespace
}  // namespace tavix::test
