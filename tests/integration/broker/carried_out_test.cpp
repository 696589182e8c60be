#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>

#include "broker/carried_out_requests.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "broker_test_support.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/tcp_proxy.h"

// A request whose effect happened but whose acknowledgement never reached the
// broker comes again, marked redelivered. With a record of carried-out
// requests it is answered with its first reply and not carried out again.
namespace tavix::test {
namespace {

using namespace std::chrono_literals;

broker::ConnectionOptions quick()
{
    broker::ConnectionOptions options;
    options.heartbeat = 2s;
    options.pause = 200ms;
    return options;
}

class CarriedOutTest : public BrokerTest {
protected:
    TcpProxy proxy_{kBrokerPort};
    ScratchDir dir_;
};

// The link is cut inside the handler, after its effect: the reply and the ack
// go nowhere, and the broker delivers the request again once the connection
// is back.
TEST_F(CarriedOutTest, LinkCutAfterTheEffectGetsTheFirstReplyOnlyWhenTheHandlerCarriedItOut)
{
    struct Case {
        const char* name;
        bool carriedOut;
        int effectsAfterRedelivery;
        const char* reply;
    };
    const Case cases[] = {
        {"carried out: answered from the record", true, 1, "effect-1"},
        {"not carried out (it failed): done again", false, 2, "effect-2"},
    };
    auto record = broker::CarriedOutRequests::open(dir_ / "requests.journal");
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy_.port()), quick());
    Requester requester;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string queue = queueName("cut");
        std::atomic<int> effects{0};
        std::atomic<bool> cutNext{true};
        serve(
            conn, queue,
            [&, carriedOut = c.carriedOut](const std::string&) {
                const int n = ++effects;
                if (cutNext.exchange(false))
                    proxy_.cutAll();
                return broker::Reply{"effect-" + std::to_string(n), std::nullopt, carriedOut};
            },
            record);
        ASSERT_TRUE(requester.waitForOneConsumer(queue));
        requester.send(queue, "receipt", "c-1");
        std::optional<ReceivedMessage> reply = requester.receive(60s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, c.reply);
        EXPECT_EQ(reply->correlationId, "c-1");
        EXPECT_EQ(reply->contentType, "text/plain");
        EXPECT_EQ(effects.load(), c.effectsAfterRedelivery);
        EXPECT_TRUE(eventually([&] { return queueRow(queue, {"messages"}) == std::vector<std::string>{"0"}; }, 30s));

        // The same text sent again is a new request: carried out again.
        requester.send(queue, "receipt", "c-1");
        reply = requester.receive(30s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "effect-" + std::to_string(c.effectsAfterRedelivery + 1));
        EXPECT_EQ(requester.receive(1s), std::nullopt);  // one reply each
    }
}

// A request lost on its way to the box (the link failed while the broker was
// handing it out) comes back marked redelivered, though it was never carried
// out. Only a repeat of the queue's last request, with no later request
// between, is answered from the record; these are carried out.
TEST_F(CarriedOutTest, RequestLostInTransitIsCarriedOutThoughMarkedRedelivered)
{
    struct Sent {
        std::string body;
        std::optional<std::string> correlationId;
        std::optional<std::string> messageId;
    };
    struct Case {
        const char* name;
        std::vector<Sent> before;
        Sent lost;
    };
    const Case cases[] = {
        {"a reprint on purpose: same correlation id and body, another request between",
         {{"receipt", "c-1", std::nullopt}, {"other", "c-2", std::nullopt}},
         {"receipt", "c-1", std::nullopt}},
        {"a drawer open without ids", {{"open", std::nullopt, std::nullopt}}, {"open", std::nullopt, std::nullopt}},
        {"a message id used again for another text", {{"text A", "c-1", "m-1"}}, {"text B", "c-1", "m-1"}},
    };
    auto record = broker::CarriedOutRequests::open(dir_ / "requests.journal");
    // Heartbeats far apart: the box must not notice the silence on its own,
    // so that the request stays handed out (and unacknowledged) until the cut.
    broker::ConnectionOptions patient = quick();
    patient.heartbeat = 120s;
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy_.port()), patient);
    Requester requester;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string queue = queueName("lost");
        std::atomic<int> effects{0};
        std::vector<std::string> carriedOut;
        std::mutex carriedOutMutex;
        serve(
            conn, queue,
            [&](const std::string& body) {
                std::lock_guard lock(carriedOutMutex);
                carriedOut.push_back(body);
                return broker::Reply{"effect-" + std::to_string(++effects), std::nullopt, true};
            },
            record);
        ASSERT_TRUE(requester.waitForOneConsumer(queue));
        for (const Sent& sent : c.before) {
            requester.send(queue, sent.body, sent.correlationId, std::nullopt, sent.messageId);
            ASSERT_TRUE(requester.receive(30s).has_value());
        }
        // Every acknowledgement has reached the broker.
        ASSERT_TRUE(eventually([&] { return queueRow(queue, {"messages"}) == std::vector<std::string>{"0"}; }, 30s));

        proxy_.silenceAll();
        requester.send(queue, c.lost.body, c.lost.correlationId, std::nullopt, c.lost.messageId);
        ASSERT_TRUE(eventually(
            [&] { return queueRow(queue, {"messages_unacknowledged"}) == std::vector<std::string>{"1"}; }, 30s));
        proxy_.cutAll();

        std::optional<ReceivedMessage> reply = requester.receive(60s);
        ASSERT_TRUE(reply.has_value());
        const int expected = static_cast<int>(c.before.size()) + 1;
        EXPECT_EQ(reply->body, "effect-" + std::to_string(expected));
        EXPECT_EQ(reply->correlationId, c.lost.correlationId);
        EXPECT_EQ(effects.load(), expected);
        {
            std::lock_guard lock(carriedOutMutex);
            EXPECT_EQ(carriedOut.back(), c.lost.body);
        }
        EXPECT_EQ(requester.receive(1s), std::nullopt);  // one reply each
    }
}

int lines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// The server process is killed right after the request went on record, before
// its reply and ack; the restarted server finds the record in the journal.
TEST_F(CarriedOutTest, ServerKilledBetweenTheEffectAndTheAckDoesNotDoItAgainAfterARestart)
{
    const std::string queue = queueName("killed");
    const std::filesystem::path journal = dir_ / "requests.journal";
    const std::filesystem::path effects = dir_ / "effects";
    const ChildProcess::Options options{dir_.path(), minimalEnvironment()};
    const std::vector<std::string> args{brokerUrl(), queue, journal.string(), effects.string()};
    Requester requester;
    {
        std::vector<std::string> dying = args;
        dying.push_back("--die-after-record");
        ChildProcess server(SERVE_AND_RECORD_BINARY, dying, options);
        ASSERT_TRUE(requester.waitForOneConsumer(queue));
        requester.send(queue, "open", "c-open");
        EXPECT_EQ(server.wait(30s), base::Termination::signaled(SIGKILL));
    }
    EXPECT_EQ(lines(effects), 1);
    // Back in the queue, unanswered.
    ASSERT_TRUE(eventually([&] { return queueRow(queue, {"messages_ready"}) == std::vector<std::string>{"1"}; }, 30s));
    EXPECT_EQ(requester.receive(1s), std::nullopt);

    ChildProcess restarted(SERVE_AND_RECORD_BINARY, args, options);
    std::optional<ReceivedMessage> reply = requester.receive(30s);
    ASSERT_TRUE(reply.has_value()) << restarted.stderrText();
    EXPECT_EQ(reply->body, "done-1");
    EXPECT_EQ(reply->correlationId, "c-open");
    EXPECT_EQ(lines(effects), 1);
    // The line may reach the output after the reply reached the requester.
    EXPECT_TRUE(restarted.waitForOutput("Repeated request on queue " + queue + " answered with its first reply", 10s))
        << restarted.stdoutText() + restarted.stderrText();

    requester.send(queue, "open", "c-open");  // not a redelivery
    reply = requester.receive(30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "done-2");
    EXPECT_EQ(lines(effects), 2);
}

}  // namespace
}  // namespace tavix::test
