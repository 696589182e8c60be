#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/internal/connection_impl.h"
#include "broker/queue_server.h"
#include "broker_test_support.h"
#include "support/tcp_proxy.h"

// Outages between the agent and the broker, made by a proxy in between. Each
// test waits out the 5 s recovery pauses, so they take tens of seconds.
namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class RecoveryTest : public BrokerTest {
protected:
    TcpProxy proxy_{kBrokerPort};
    Requester requester_;  // straight to the broker, never through the proxy
};

TEST_F(RecoveryTest, ServingResumesAfterAnOutageAndNoRequestIsLost)
{
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy_.port()));
    const std::string queue = queueName("outage");
    serve(conn, queue, echoReply);
    base::Result<std::shared_ptr<broker::Channel>> held = conn->Channel();
    ASSERT_TRUE(held.has_value()) << held.error().text();
    ASSERT_TRUE(requester_.waitForOneConsumer(queue));
    requester_.send(queue, "before", "c0");
    ASSERT_EQ(requester_.receive(30s).value().body, "before");
    // Its acknowledgement has reached the broker too, or the outage would
    // rightly bring it back for a second answer.
    const std::vector<std::string> noneUnacked{"0"};
    ASSERT_TRUE(eventually([&] { return queueRow(queue, {"messages_unacknowledged"}) == noneUnacked; }, 30s));

    proxy_.setRefusing(true);
    proxy_.cutAll();
    ASSERT_TRUE(eventually([&] { return !conn->isUp(); }, 30s));
    base::Result<std::shared_ptr<broker::Channel>> during = conn->Channel();
    ASSERT_FALSE(during.has_value());
    EXPECT_EQ(during.error().brokerReplyCode(), 504);
    requester_.send(queue, "during-1", "c1");
    requester_.send(queue, "during-2", "c2");
    ASSERT_TRUE(eventually([&] { return proxy_.refusedCount() >= 1; }, 30s));  // a redial was turned away
    proxy_.setRefusing(false);

    std::optional<ReceivedMessage> first = requester_.receive(90s);
    std::optional<ReceivedMessage> second = requester_.receive(30s);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->body, "during-1");
    EXPECT_EQ(first->correlationId, "c1");
    EXPECT_EQ(second->body, "during-2");
    EXPECT_EQ(second->correlationId, "c2");

    EXPECT_EQ(queueRow(queue, {"exclusive_consumer_tag"}), std::vector<std::string>{"consumer-" + queue});
    // The holder's own channel wrapper works again, on the new connection.
    EXPECT_TRUE((*held)->HasConsumer(queue));
    EXPECT_TRUE((*held)->isUp());
    EXPECT_FALSE((*held)->IsClosed());
}

TEST_F(RecoveryTest, SilentPeerIsDetectedByMissedHeartbeatsAndRedialed)
{
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy_.port()));
    const std::string queue = queueName("silent");
    serve(conn, queue, echoReply);
    ASSERT_TRUE(requester_.waitForOneConsumer(queue));
    std::shared_ptr<broker::internal::AmqpConnection> before = broker::ConnectionImpl::of(*conn).current();

    proxy_.silenceAll();
    requester_.send(queue, "after-silence");
    // No close, no reset: only the missing heartbeats tell.
    ASSERT_TRUE(before->notifyClose()->waitFor(60s));
    std::optional<base::Error> reason = before->notifyClose()->wait();
    ASSERT_TRUE(reason.has_value());
    EXPECT_THAT(reason->text(), HasSubstr("heartbeat"));

    std::optional<ReceivedMessage> reply = requester_.receive(120s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "after-silence");
    EXPECT_GE(proxy_.forwardedCount(), 2);
    EXPECT_NE(broker::ConnectionImpl::of(*conn).current(), before);
}

// The handler runs on the server's own thread, never on the connection's I/O
// thread: heartbeats keep flowing and other queues keep being served.
TEST_F(RecoveryTest, HandlerBusyForLongerThanTwoHeartbeatsKeepsTheConnection)
{
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy_.port()));
    const std::string queue = queueName("busy");
    const std::string other = queueName("other");
    serve(conn, queue, [](const std::string& body) {
        if (body == "slow")
            std::this_thread::sleep_for(25s);  // the work itself, not a wait for anything
        return broker::Reply{body, std::nullopt};
    });
    serve(conn, other, echoReply);
    ASSERT_TRUE(requester_.waitForOneConsumer(queue));
    ASSERT_TRUE(requester_.waitForOneConsumer(other));
    std::shared_ptr<broker::internal::AmqpConnection> before = broker::ConnectionImpl::of(*conn).current();

    requester_.send(queue, "slow");
    requester_.send(queue, "quick");
    requester_.send(other, "elsewhere");
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        std::optional<ReceivedMessage> reply = requester_.receive(90s);
        ASSERT_TRUE(reply.has_value()) << "reply " << i;
        order.push_back(reply->body);
    }
    EXPECT_THAT(order, ::testing::ElementsAre("elsewhere", "slow", "quick"));
    EXPECT_EQ(broker::ConnectionImpl::of(*conn).current(), before);
    EXPECT_TRUE(before->isOpen());
    EXPECT_EQ(proxy_.forwardedCount(), 1);
}

}  // namespace
}  // namespace tavix::test
