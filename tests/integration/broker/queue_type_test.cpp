#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "broker_test_support.h"

// The queue type the servers declare: classic by default, quorum when the
// connection's options ask for it, and what a queue that exists with the
// other type does to its server.
namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

broker::ConnectionOptions ofType(broker::QueueType type)
{
    broker::ConnectionOptions options;
    options.queueType = type;
    options.pause = 200ms;
    return options;
}

// Declares `queue` of `type` on a connection of its own, as another box or
// an earlier setting would have.
void declareExisting(const std::string& queue, broker::QueueType type)
{
    auto connection = broker::Dial(brokerUrl());
    ASSERT_TRUE(connection) << connection.error().text();
    auto channel = (*connection)->Channel();
    ASSERT_TRUE(channel) << channel.error().text();
    auto declared = (*channel)->queueDeclare(queue, broker::QueueFlag::kDurable,
                                             {{"x-queue-type", std::string(broker::queueTypeName(type))}});
    ASSERT_TRUE(declared) << declared.error().text();
    (void)(*connection)->Close();
}

class QueueTypeTest : public BrokerTest {};

// Everything but the type is declared and subscribed as for a classic queue:
// durable, not auto-delete, a consumer asking to be exclusive with a prefetch
// of 1. RabbitMQ (3.10) does not hold a quorum queue's consumer to its
// exclusive flag: a second consumer is accepted beside it and would share the
// requests. The agent keeps one server per queue itself; a second process
// with the same box id would not be refused, as it is on a classic queue.
TEST_F(QueueTypeTest, QuorumQueueIsDeclaredAndServedLikeAClassicOne)
{
    LogCapture log;
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(), ofType(broker::QueueType::kQuorum));
    const std::string queue = queueName("17-main");
    serve(conn, queue, echoReply);
    ASSERT_TRUE(log.waitFor("Open queue: " + queue + "\n", 30s));
    Requester requester;
    ASSERT_TRUE(requester.waitForOneConsumer(queue));

    // (A quorum queue is never exclusive; rabbitmqctl leaves that column
    // empty for it.)
    EXPECT_THAT(queueRow(queue, {"durable", "auto_delete", "type", "arguments"}),
                ElementsAre("true", "false", "quorum", "[{\"x-queue-type\",\"quorum\"}]"));
    std::vector<std::string> consumer;
    for (auto& row : rabbitmqctl({"list_consumers", "queue_name", "consumer_tag", "ack_required", "prefetch_count"}))
        if (!row.empty() && row[0] == queue)
            consumer = row;
    EXPECT_THAT(consumer, ElementsAre(queue, "consumer-" + queue, "true", "1"));
    EXPECT_EQ(requester.tryConsume(queue), 0);  // not refused, unlike on a classic queue

    for (int i = 1; i <= 3; ++i) {
        requester.send(queue, "request " + std::to_string(i), "c" + std::to_string(i));
        std::optional<ReceivedMessage> reply = requester.receive(30s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "request " + std::to_string(i));
        EXPECT_EQ(reply->correlationId, "c" + std::to_string(i));
    }
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Failed")));
}

struct MismatchCase {
    const char* name;
    broker::QueueType existing;
    broker::QueueType asked;
};

// The broker refuses the declaration (PRECONDITION_FAILED); the server says
// why and ends, and every later pass tries again and says so again. The
// queue, and what waits in it, stays as it is.
TEST_F(QueueTypeTest, QueueOfTheOtherTypeIsRefusedEveryPassWithItsReason)
{
    const MismatchCase cases[] = {
        {"classic queue, quorum asked", broker::QueueType::kClassic, broker::QueueType::kQuorum},
        {"quorum queue, classic asked", broker::QueueType::kQuorum, broker::QueueType::kClassic},
    };
    for (const MismatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string queue = queueName("17-main");
        declareExisting(queue, c.existing);
        Requester requester;
        requester.send(queue, "waiting", "w");
        LogCapture log;
        std::shared_ptr<broker::Connection> conn = dial(brokerUrl(), ofType(c.asked));
        ConsumerCheck check(conn, queue);

        const std::string asked(broker::queueTypeName(c.asked));
        const std::string mismatch = "Queue " + queue + " exists with another type than " + asked +
                                     ", which TAVIX_BROKER_QUEUE_TYPE asks for: it is not served until the two "
                                     "agree (tavix-doctor says how)\n";
        for (int pass = 1; pass <= 2; ++pass) {
            check();  // Serve on a thread of its own; a refused set-up ends it
            ASSERT_TRUE(eventually([&] { return occurrences(log.text(), mismatch) == pass; }, 30s)) << log.text();
        }
        const std::string text = log.text();
        EXPECT_EQ(occurrences(text, "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - "
                                    "inequivalent arg 'x-queue-type' for queue '" +
                                        queue + "'"),
                  2)
            << text;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("Open queue: " + queue)));
        EXPECT_EQ(check.started(), 2);
        EXPECT_THAT(queueRow(queue, {"type"}), ElementsAre(std::string(broker::queueTypeName(c.existing))));
        std::optional<QueueCounts> counts = requester.inspect(queue);
        ASSERT_TRUE(counts.has_value());
        EXPECT_EQ(counts->messages, 1u);
        EXPECT_EQ(counts->consumers, 0u);
    }
}

}  // namespace
}  // namespace tavix::test
