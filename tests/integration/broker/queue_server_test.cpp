#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/tasks.h"
#include "base/version.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "broker_test_support.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The box's kind of handler: "version" exactly, anything else unknown.
broker::Reply versionAction(const std::string& body)
{
    if (body == "version")
        return {"v" TAVIX_VERSION "\n", std::nullopt};
    if (body == "fail")
        return {"", base::Error{"handler failed"}};
    return {"unknown action", std::nullopt};
}

class QueueServerTest : public BrokerTest {};

TEST_F(QueueServerTest, DeclaresADurableClassicQueueWithAnExclusivePrefetchOneConsumer)
{
    LogCapture log;
    std::shared_ptr<broker::Connection> conn = dial();
    const std::string queue = queueName("17-main");
    serve(conn, queue, versionAction);
    ASSERT_TRUE(log.waitFor("Open queue: " + queue + "\n", 30s));
    Requester requester;
    ASSERT_TRUE(requester.waitForOneConsumer(queue));

    EXPECT_THAT(
        queueRow(queue, {"durable", "auto_delete", "exclusive", "type", "arguments", "exclusive_consumer_tag"}),
        ElementsAre("true", "false", "false", "classic", "[{\"x-queue-type\",\"classic\"}]", "consumer-" + queue));
    std::vector<std::string> consumer;
    for (auto& row : rabbitmqctl({"list_consumers", "queue_name", "consumer_tag", "ack_required", "prefetch_count"}))
        if (!row.empty() && row[0] == queue)
            consumer = row;
    EXPECT_THAT(consumer, ElementsAre(queue, "consumer-" + queue, "true", "1"));
    EXPECT_EQ(requester.tryConsume(queue), 403);  // exclusive
}

TEST_F(QueueServerTest, RepliesCarryTheTextAsPlainTextAndTheRequestsCorrelationIdOnly)
{
    std::shared_ptr<broker::Connection> conn = dial();
    const std::string queue = queueName("replies");
    serve(conn, queue, versionAction);
    Requester requester;
    ASSERT_TRUE(requester.waitForOneConsumer(queue));

    requester.send(queue, "version", "corr-1");
    std::optional<ReceivedMessage> version = requester.receive(30s);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->body, "v" TAVIX_VERSION "\n");
    EXPECT_EQ(version->contentType, "text/plain");
    EXPECT_EQ(version->correlationId, "corr-1");
    EXPECT_EQ(version->propertyFlags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG);

    requester.send(queue, "version\n");
    std::optional<ReceivedMessage> unknown = requester.receive(30s);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->body, "unknown action");
    EXPECT_EQ(unknown->correlationId, std::nullopt);
    EXPECT_EQ(unknown->propertyFlags, AMQP_BASIC_CONTENT_TYPE_FLAG);

    // A handler's error does not travel: the reply carries its text.
    requester.send(queue, "fail", "corr-3");
    std::optional<ReceivedMessage> failed = requester.receive(30s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->body, "");
    EXPECT_EQ(failed->correlationId, "corr-3");
}

// Each handler call looks at the reply queue: every earlier request's reply
// must already be there, because a reply is published before its request is
// acknowledged and the broker hands out the next request only after the ack.
TEST_F(QueueServerTest, RequestsAreHandledOneAtATimeInOrderEachReplyBeforeItsAck)
{
    struct Observed {
        std::mutex mutex;
        std::vector<std::string> bodies;
        std::vector<std::uint32_t> repliesBefore;
        int running = 0;
        int mostRunning = 0;
        std::unique_ptr<Requester> checker;  // used on the server's thread only
    };
    auto observed = std::make_shared<Observed>();
    const std::string replies = queueName("reply-sink");
    Requester requester;
    ASSERT_TRUE(requester.declare(replies, false));

    std::shared_ptr<broker::Connection> conn = dial();
    const std::string queue = queueName("ordered");
    serve(conn, queue, [observed, replies](const std::string& body) {
        {
            std::lock_guard lock(observed->mutex);
            observed->mostRunning = std::max(observed->mostRunning, ++observed->running);
        }
        if (!observed->checker)
            observed->checker = std::make_unique<Requester>();
        const std::uint32_t before = observed->checker->inspect(replies)->messages;
        std::lock_guard lock(observed->mutex);
        observed->bodies.push_back(body);
        observed->repliesBefore.push_back(before);
        --observed->running;
        return broker::Reply{"re:" + body, std::nullopt};
    });
    ASSERT_TRUE(requester.waitForOneConsumer(queue));

    for (int i = 1; i <= 5; ++i)
        requester.send(queue, "r" + std::to_string(i), std::nullopt, replies);
    ASSERT_TRUE(eventually([&] { return requester.inspect(replies)->messages == 5; }, 60s));

    std::lock_guard lock(observed->mutex);
    EXPECT_THAT(observed->bodies, ElementsAre("r1", "r2", "r3", "r4", "r5"));
    EXPECT_THAT(observed->repliesBefore, ElementsAre(0u, 1u, 2u, 3u, 4u));
    EXPECT_EQ(observed->mostRunning, 1);
}

TEST_F(QueueServerTest, FailedSetUpIsLoggedAndServeReturns)
{
    LogCapture log;
    Requester requester;
    const std::string transient = queueName("transient");
    ASSERT_TRUE(requester.declare(transient, false));

    std::shared_ptr<broker::Connection> conn = dial();
    broker::Serve(conn, transient, versionAction);
    EXPECT_THAT(log.text(), HasSubstr("Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - "
                                      "inequivalent arg 'durable' for queue '" +
                                      transient + "'"));
    // Only the redial task runs.
    EXPECT_EQ(base::runningTasks(), 1u);

    ASSERT_TRUE(conn->Close().has_value());
    broker::Serve(conn, queueName("never"), versionAction);
    EXPECT_THAT(log.text(),
                HasSubstr("Failed to open a channel: Exception (504) Reason: \"channel/connection is not open\"\n"));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Open queue:")));
}

// The reply is not waited for, but a reply that cannot go out is still
// logged; the request stays unacknowledged and goes back to the queue.
TEST_F(QueueServerTest, AReplyThatCannotBePublishedIsLogged)
{
    LogCapture log;
    std::shared_ptr<broker::Connection> conn = dial();
    const std::string queue = queueName("closing");
    std::weak_ptr<broker::Connection> weak = conn;
    serve(conn, queue, [weak](const std::string&) {
        if (std::shared_ptr<broker::Connection> live = weak.lock())
            (void)live->Close();
        return broker::Reply{"late", std::nullopt};
    });
    Requester requester;
    ASSERT_TRUE(requester.waitForOneConsumer(queue));

    requester.send(queue, "version");
    EXPECT_TRUE(log.waitFor("Failed to publish a message: Exception (504) Reason: \"channel/connection is not "
                            "open\"\n",
                            30s));
    EXPECT_TRUE(eventually([&] { return requester.inspect(queue)->messages == 1; }, 30s));
    EXPECT_EQ(requester.receive(1s), std::nullopt);
}

TEST_F(QueueServerTest, SecondServeOnAConsumedQueueTakesOverWhenTheFirstGoesAway)
{
    LogCapture log;
    const std::string queue = queueName("contested");
    std::shared_ptr<broker::Connection> first = dial();
    std::shared_ptr<broker::Connection> second = dial();
    Requester requester;
    serve(first, queue, [](const std::string&) { return broker::Reply{"first", std::nullopt}; });
    ASSERT_TRUE(requester.waitForOneConsumer(queue));

    serve(second, queue, [](const std::string&) { return broker::Reply{"second", std::nullopt}; });
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = log.text();
            const auto at = text.find("Open queue: " + queue);
            return at != std::string::npos && text.find("Open queue: " + queue, at + 1) != std::string::npos;
        },
        30s));

    requester.send(queue, "who");
    std::optional<ReceivedMessage> answer = requester.receive(30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "first");

    ASSERT_TRUE(first->Close().has_value());
    requester.send(queue, "who");
    answer = requester.receive(60s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "second");
    EXPECT_EQ(requester.inspect(queue)->consumers, 1u);
    EXPECT_TRUE(second->isUp());
}

}  // namespace
}  // namespace tavix::test
