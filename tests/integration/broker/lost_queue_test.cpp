#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/tasks.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "broker_test_support.h"
#include "support/broker_vhost.h"

// A queue that goes away while it is served (deleted by an operator, lost
// with a broker's data or its node): the broker cancels the consumer, and the
// next consumer check starts a server that declares the queue again.
namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

broker::ConnectionOptions quickPause()
{
    broker::ConnectionOptions options;
    options.pause = 200ms;
    return options;
}

class LostQueueTest : public BrokerTest {
protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        vhost_.emplace();
        requester_.emplace(vhost_->name());
    }

    // Runs `check` (which starts the server) and waits until it consumes.
    void serveByCheck(ConsumerCheck& check, const std::string& queue)
    {
        check();
        ASSERT_TRUE(requester_->waitForOneConsumer(queue));
    }

    LogCapture log_;
    std::optional<BrokerVhost> vhost_;  // made once the broker is known to run
    std::optional<Requester> requester_;
};

TEST_F(LostQueueTest, ClientAnnouncesThatItWantsConsumerCancelNotifications)
{
    std::shared_ptr<broker::Connection> conn = dial(vhost_->url());
    std::string properties;
    for (auto& row : rabbitmqctl({"list_connections", "vhost", "client_properties"}))
        if (row.size() == 2 && row[0] == vhost_->name())
            properties = row[1];
    EXPECT_THAT(properties, HasSubstr("{\"consumer_cancel_notify\",true}"));
}

// Deleted twice, to show that each takeover leaves exactly one server: the
// old one ends, and no channel or consumer stays behind.
TEST_F(LostQueueTest, DeletedQueueIsDeclaredAndServedAgainAfterOneCheck)
{
    std::shared_ptr<broker::Connection> conn = dial(vhost_->url(), quickPause());
    const std::string queue = "17-main";
    ConsumerCheck check(conn, queue);
    serveByCheck(check, queue);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(vhost_->deleteQueue(queue));
        // The broker's basic.cancel ends the server's subscription.
        ASSERT_TRUE(eventually([&] { return !conn->isServed(queue); }, 30s));
        EXPECT_EQ(requester_->inspect(queue), std::nullopt);

        check();  // one pass
        ASSERT_TRUE(requester_->waitForOneConsumer(queue));
        requester_->send(queue, "after deletion " + std::to_string(round), "c");
        std::optional<ReceivedMessage> reply = requester_->receive(30s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "after deletion " + std::to_string(round));
    }
    EXPECT_EQ(check.started(), 3);
    EXPECT_EQ(occurrences(log_.text(), "Open queue: " + queue + "\n"), 3);
    // The servers that lost their queue have ended: the redial task and one
    // server are left.
    EXPECT_TRUE(eventually([] { return base::runningTasks() == 2; }, 30s)) << base::runningTasks();
    EXPECT_EQ(vhost_->listChannels("consumer_count"), "1\n1\n");  // the requester's and the server's
}

// A check that finds the queue served starts nothing, and a Serve that comes
// anyway (a second hot-plug event) leaves the live server alone.
TEST_F(LostQueueTest, ServeOnALiveQueueLeavesItsServerAlone)
{
    std::shared_ptr<broker::Connection> conn = dial(vhost_->url(), quickPause());
    const std::string queue = "17-04b8-0e15";
    ConsumerCheck check(conn, queue);
    serveByCheck(check, queue);
    // The redial task and the server; a check runs no task of its own.
    ASSERT_TRUE(eventually([] { return base::runningTasks() == 2; }, 30s)) << base::runningTasks();
    check();
    EXPECT_EQ(check.started(), 1);
    broker::Serve(conn, queue, echoReply);  // returns at once
    EXPECT_EQ(base::runningTasks(), 2u);
    EXPECT_EQ(occurrences(log_.text(), "Open queue: " + queue + "\n"), 1);
    requester_->send(queue, "still here", "c");
    std::optional<ReceivedMessage> reply = requester_->receive(30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "still here");
}

}  // namespace
}  // namespace tavix::test
