#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "devcloud/queue_request.h"
#include "support/broker_cluster.h"
#include "support/eventually.h"

// Quorum queues on the three-node test cluster: the queue stays available
// while one node is gone, so a box whose connection survives the loss keeps
// answering, and a box whose connection went with the node answers what
// waited once it is connected again.
namespace tavix::test {
namespace {

using namespace std::chrono_literals;

std::string freshQueueName()
{
    return std::to_string(::getpid() % 100000) + std::to_string(std::random_device{}() % 10000) + "-main";
}

broker::Reply echo(const std::string& body)
{
    return {"answer to " + body, std::nullopt};
}

broker::ConnectionOptions quorumOptions()
{
    broker::ConnectionOptions options;
    options.queueType = broker::QueueType::kQuorum;
    options.pause = 500ms;
    return options;
}

// Declares `queue` as a quorum queue through `node`, whose member then leads
// it (RabbitMQ places a new queue's leader on the declaring client's node).
void declareQuorumThrough(int node, const std::string& queue)
{
    auto connection = broker::Dial(BrokerCluster::url(node));
    ASSERT_TRUE(connection) << connection.error().text();
    auto channel = (*connection)->Channel();
    ASSERT_TRUE(channel) << channel.error().text();
    auto declared =
        (*channel)->queueDeclare(queue, broker::QueueFlag::kDurable, {{"x-queue-type", std::string("quorum")}});
    ASSERT_TRUE(declared) << declared.error().text();
    (void)(*connection)->Close();
}

// The `columns` of `queue` as node 1 lists them; empty when not listed.
std::vector<std::string> queueColumns(const std::string& queue, const std::vector<std::string>& columns)
{
    std::vector<std::string> args{"list_queues", "name"};
    args.insert(args.end(), columns.begin(), columns.end());
    auto rows = BrokerCluster::ctl(1, args);
    if (!rows)
        return {};
    for (const std::vector<std::string>& row : *rows)
        if (!row.empty() && row[0] == queue)
            return {row.begin() + 1, row.end()};
    return {};
}

base::Result<std::string> request(int node, const std::string& queue, const std::string& body,
                                  std::chrono::milliseconds timeout = 30s)
{
    return devcloud::sendQueueRequest({BrokerCluster::url(node), queue, body, timeout});
}

// One box: a connection to `node` and a server of `queue` on its own thread,
// closed and joined at the end.
class Box {
public:
    Box(int node, const std::string& queue)
    {
        auto dialled = broker::Dial(BrokerCluster::url(node), quorumOptions());
        if (!dialled)
            ADD_FAILURE() << dialled.error().text();
        else
            conn_ = *dialled;
        if (conn_)
            server_ = std::thread([conn = conn_, queue] { broker::Serve(conn, queue, echo); });
    }
    ~Box()
    {
        if (conn_)
            (void)conn_->Close();
        if (server_.joinable())
            server_.join();
    }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

private:
    std::shared_ptr<broker::Connection> conn_;
    std::thread server_;
};

class QuorumQueueTest : public ::testing::Test {
protected:
    void SetUp() override { TAVIX_REQUIRE_CLUSTER(); }
    void TearDown() override
    {
        for (const std::string& queue : queues_)
            (void)BrokerCluster::deleteQueue(queue);
        EXPECT_TRUE(base::waitForTasks(60s)) << base::runningTasks() << " tasks still run";
    }
    std::string queueName()
    {
        queues_.push_back(freshQueueName());
        return queues_.back();
    }

private:
    std::vector<std::string> queues_;
};

// The consumers of `queue`, each "<consumer tag> <channel>", as node 1 lists
// them.
std::vector<std::string> consumersOf(const std::string& queue)
{
    std::vector<std::string> found;
    auto tags = BrokerCluster::ctl(1, {"list_consumers", "queue_name", "consumer_tag"});
    auto channels = BrokerCluster::ctl(1, {"list_consumers", "queue_name", "channel_pid"});
    if (!tags || !channels || tags->size() != channels->size())
        return found;
    for (std::size_t i = 0; i < tags->size(); ++i) {
        const auto& tag = (*tags)[i];
        const auto& channel = (*channels)[i];
        if (tag.size() == 2 && channel.size() == 2 && tag[0] == queue)
            found.push_back(tag[1] + " " + channel[1]);
    }
    return found;
}

// The box is connected to node 1; the queue's leader is on node 2, which is
// killed. Once nodes 1 and 3 have elected a new leader, every request sent
// (through node 3) is answered while node 2 is down, through the same
// subscription on the same channel. (A request published during the
// election itself, without publisher confirms, may be dropped by the broker:
// the cloud must use confirms to know; the fleet bench counts them.)
TEST_F(QuorumQueueTest, BoxWhoseConnectionSurvivesKeepsAnsweringWhenTheLeadersNodeIsKilled)
{
    BrokerCluster cluster;
    const std::string queue = queueName();
    declareQuorumThrough(2, queue);
    ASSERT_EQ(BrokerCluster::queueNode(queue), BrokerCluster::nodeName(2));

    Box box(1, queue);
    auto first = request(3, queue, "before", 60s);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, "answer to before");
    EXPECT_EQ(queueColumns(queue, {"type"}), std::vector<std::string>{"quorum"});
    const std::vector<std::string> consumers = consumersOf(queue);
    ASSERT_EQ(consumers.size(), 1u);
    EXPECT_EQ(consumers[0].rfind("consumer-" + queue + " <tavix-c1@localhost.", 0), 0u) << consumers[0];

    ASSERT_TRUE(cluster.kill(2));
    ASSERT_TRUE(eventually(
        [&] {
            const std::string leader = BrokerCluster::queueNode(queue);
            return !leader.empty() && leader != BrokerCluster::nodeName(2);
        },
        60s));
    for (int i = 1; i <= 5; ++i) {
        auto reply = request(3, queue, "while node 2 is down " + std::to_string(i));
        ASSERT_TRUE(reply) << i << ": " << reply.error().text();
        EXPECT_EQ(*reply, "answer to while node 2 is down " + std::to_string(i));
    }
    EXPECT_EQ(BrokerCluster::status(2), "down");

    ASSERT_TRUE(cluster.start(2));
    auto after = request(2, queue, "after");
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, "answer to after");

    EXPECT_EQ(consumersOf(queue), consumers);
}

// The box is connected to node 2, which is killed; the queue (led from node
// 1) keeps taking requests. Once node 2 is back the box's connection comes
// back, and every request that waited is answered once.
TEST_F(QuorumQueueTest, RequestsWaitingForABoxWhoseNodeWasKilledAreAnsweredOnceItIsBack)
{
    BrokerCluster cluster;
    const std::string queue = queueName();
    declareQuorumThrough(1, queue);

    Box box(2, queue);
    auto first = request(1, queue, "before", 60s);
    ASSERT_TRUE(first) << first.error().text();

    ASSERT_TRUE(cluster.kill(2));
    std::vector<std::future<base::Result<std::string>>> waiting;
    for (int i = 1; i <= 3; ++i)
        waiting.push_back(std::async(std::launch::async,
                                     [&queue, i] { return request(3, queue, "waiting " + std::to_string(i), 240s); }));
    // Published and held by the queue while no box consumes it.
    ASSERT_TRUE(eventually([&] { return queueColumns(queue, {"messages"}) == std::vector<std::string>{"3"}; }, 60s));
    ASSERT_TRUE(cluster.start(2));

    for (int i = 1; i <= 3; ++i) {
        base::Result<std::string> reply = waiting[static_cast<std::size_t>(i - 1)].get();
        ASSERT_TRUE(reply) << i << ": " << reply.error().text();
        EXPECT_EQ(*reply, "answer to waiting " + std::to_string(i));
    }
    EXPECT_TRUE(eventually(
        [&] {
            return queueColumns(queue, {"messages", "consumers"}) == std::vector<std::string>{"0", "1"};
        },
        30s))
        << ::testing::PrintToString(queueColumns(queue, {"messages", "consumers"}));
}

}  // namespace
}  // namespace tavix::test
