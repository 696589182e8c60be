#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "base/tasks.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/internal/connection_impl.h"
#include "broker/queue_server.h"
#include "broker_test_support.h"
#include "support/broker_vhost.h"
#include "support/tcp_proxy.h"
#include "support/text.h"

// Broker outages and misbehaving brokers, made by a proxy in between, with
// shortened recovery timings so that many outages fit into one test.
namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

broker::ConnectionOptions quick()
{
    broker::ConnectionOptions options;
    options.heartbeat = 2s;
    options.pause = 200ms;
    return options;
}

int threadCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

class OutageTest : public BrokerTest {
protected:
    TcpProxy proxy_{kBrokerPort};
};

// A broker that stops reading while a large reply is being sent: the send is
// bounded by the heartbeat's dead time, the connection counts as lost, other
// callers get their answer, and the request is served again after the
// redial.
TEST_F(OutageTest, BrokerThatStopsReadingIsTreatedAsALostConnectionAndRecovered)
{
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy_.port()), quick());
    const std::string queue = queueName("stalled");
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> goSignal = go.get_future().share();
    std::atomic<int> calls{0};
    serve(conn, queue, [&, goSignal](const std::string& body) {
        if (calls++ == 0) {
            entered.set_value();
            goSignal.wait();
            // Far more than the socket buffers on both sides of the proxy hold.
            return broker::Reply{std::string(48 << 20, 'x'), std::nullopt};
        }
        return broker::Reply{"again:" + body, std::nullopt};
    });
    Requester requester;
    ASSERT_TRUE(requester.waitForOneConsumer(queue));
    std::shared_ptr<broker::internal::AmqpConnection> before = broker::ConnectionImpl::of(*conn).current();

    requester.send(queue, "large", "c-large");
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
    proxy_.stallAll();
    go.set_value();

    // Meanwhile another caller wants the I/O thread; it gets an answer.
    auto other = std::async(std::launch::async, [&] { return conn->Channel(); });
    ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
    base::Result<std::shared_ptr<broker::Channel>> channel = other.get();
    if (channel)
        (void)(*channel)->Close();

    ASSERT_TRUE(before->notifyClose()->waitFor(60s));
    std::optional<base::Error> reason = before->notifyClose()->wait();
    ASSERT_TRUE(reason.has_value());
    EXPECT_THAT(reason->text(), HasSubstr("broker stopped reading or answering: no progress for 4 s"));

    // Never acknowledged, the request comes again on the new connection.
    std::optional<ReceivedMessage> reply = requester.receive(60s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "again:large");
    EXPECT_EQ(reply->correlationId, "c-large");
    EXPECT_NE(broker::ConnectionImpl::of(*conn).current(), before);
    EXPECT_GE(proxy_.forwardedCount(), 2);
}

TEST_F(OutageTest, DeliveryOverTheBodyLimitIsRefusedAndServingGoesOn)
{
    LogCapture log;
    broker::ConnectionOptions options = quick();
    options.maxBodySize = 64 * 1024;
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy_.port()), options);
    const std::string queue = queueName("limit");
    serve(conn, queue, echoReply);
    Requester requester;
    ASSERT_TRUE(requester.waitForOneConsumer(queue));
    std::shared_ptr<broker::internal::AmqpConnection> before = broker::ConnectionImpl::of(*conn).current();

    requester.send(queue, std::string(100 * 1024, 'h'), "c-huge");
    requester.send(queue, std::string(64 * 1024, 'k'), "c-limit");
    requester.send(queue, "small", "c-small");
    std::optional<ReceivedMessage> first = requester.receive(30s);
    std::optional<ReceivedMessage> second = requester.receive(30s);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->correlationId, "c-limit");
    EXPECT_EQ(first->body.size(), 64u * 1024);
    EXPECT_EQ(second->correlationId, "c-small");
    EXPECT_THAT(log.text(),
                HasSubstr("Refused a message of 102400 bytes from queue " + queue + ": larger than 65536 bytes\n"));
    // Rejected without requeueing: gone from the queue, not delivered again.
    EXPECT_TRUE(eventually([&] { return requester.inspect(queue)->messages == 0; }, 30s));
    EXPECT_EQ(queueRow(queue, {"messages_unacknowledged"}), std::vector<std::string>{"0"});
    EXPECT_EQ(broker::ConnectionImpl::of(*conn).current(), before);
    EXPECT_TRUE(before->isOpen());
}

TEST_F(OutageTest, TenOutagesLeaveOneConsumerWithPrefetchOneAndNoExtraThreadsOrChannels)
{
    BrokerVhost vhost;
    std::shared_ptr<broker::Connection> conn = dial(vhost.url(proxy_.port()), quick());
    const std::string queue = "17-main";
    ConsumerCheck check(conn, queue);
    Requester requester(vhost.name());
    check();
    ASSERT_TRUE(requester.waitForOneConsumer(queue));
    requester.send(queue, "first", "c-0");
    ASSERT_EQ(requester.receive(30s).value().body, "first");
    check();  // served: starts nothing, and leaves the checks' channel open
    const int baselineThreads = threadCount();
    // Consumers and prefetch of each channel in the virtual host: the
    // checks' kept channel (no consumer), the requester's (its reply queue,
    // no prefetch) and the server's, nothing else.
    const auto channels = [&] {
        std::vector<std::string> rows = nonEmptyLines(vhost.listChannels("consumer_count prefetch_count"));
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const std::vector<std::string> requesterServerAndChecks{"0\t0", "1\t0", "1\t1"};
    ASSERT_EQ(channels(), requesterServerAndChecks);

    // Every acknowledgement has reached the broker; a cut before that would
    // rightly bring the request back for a second answer.
    const auto allAcknowledged = [&] {
        const std::vector<std::string> rows = nonEmptyLines(vhost.listQueues("name messages_unacknowledged"));
        return std::find(rows.begin(), rows.end(), queue + "\t0") != rows.end();
    };
    for (int outage = 1; outage <= 10; ++outage) {
        ASSERT_TRUE(eventually(allAcknowledged, 30s));
        proxy_.cutAll();
        // Check as often as the window allows until the subscription is back.
        ASSERT_TRUE(eventually(
            [&] {
                check();
                return requester.inspect(queue)->consumers == 1;
            },
            60s))
            << "outage " << outage;
        // Several requests waiting: with prefetch 1 they still come one by one.
        for (int i = 0; i < 3; ++i)
            requester.send(queue, "r" + std::to_string(i), "c-" + std::to_string(outage));
        for (int i = 0; i < 3; ++i) {
            std::optional<ReceivedMessage> reply = requester.receive(30s);
            ASSERT_TRUE(reply.has_value()) << "outage " << outage << " reply " << i;
            EXPECT_EQ(reply->body, "r" + std::to_string(i));
        }
    }
    EXPECT_GT(check.started(), 1);  // the checks did fall into the window

    EXPECT_TRUE(eventually([&] { return channels() == requesterServerAndChecks; }, 30s))
        << vhost.listChannels("connection number consumer_count prefetch_count");
    std::vector<std::string> consumers;
    for (const std::string& row : nonEmptyLines(vhost.listConsumers("queue_name consumer_tag prefetch_count")))
        if (row.starts_with(queue + "\t"))
            consumers.push_back(row);
    EXPECT_THAT(consumers, ::testing::ElementsAre(queue + "\tconsumer-" + queue + "\t1"));
    EXPECT_TRUE(eventually([&] { return threadCount() == baselineThreads; }, 30s))
        << threadCount() << " threads, " << baselineThreads << " at the start";
    EXPECT_EQ(proxy_.forwardedCount(), 11);
}

}  // namespace
}  // namespace tavix::test
