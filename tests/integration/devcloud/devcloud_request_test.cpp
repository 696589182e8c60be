// `devcloud request` against the real broker, answered by a small responder
// written here on rabbitmq-c.

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/version.h"
#include "devcloud_helpers.h"
#include "support/eventually.h"

namespace tavix::test::devcloud_tests {
namespace {

std::string bytesText(amqp_bytes_t bytes)
{
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t bytesOf(const std::string& text)
{
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string uniqueQueueName()
{
    std::random_device device;
    return "devcloud-test-" + std::to_string(device()) + "-" + std::to_string(::getpid());
}

// A broker connection with channel 1 open, owning an exclusive queue that
// goes away with the connection.
class BrokerPeer {
public:
    explicit BrokerPeer(const std::string& queue) : state_(amqp_new_connection())
    {
        amqp_socket_t* socket = amqp_tcp_socket_new(state_);
        if (socket == nullptr || amqp_socket_open(socket, "127.0.0.1", 5672) != AMQP_STATUS_OK)
            return;
        if (amqp_login(state_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest")
                .reply_type != AMQP_RESPONSE_NORMAL)
            return;
        amqp_channel_open(state_, 1);
        if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL)
            return;
        amqp_queue_declare(state_, 1, bytesOf(queue), 0, 0, 1, 1, amqp_empty_table);
        ready_ = amqp_get_rpc_reply(state_).reply_type == AMQP_RESPONSE_NORMAL;
    }
    ~BrokerPeer()
    {
        if (ready_) {
            amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
            amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        }
        amqp_destroy_connection(state_);
    }
    BrokerPeer(const BrokerPeer&) = delete;
    BrokerPeer& operator=(const BrokerPeer&) = delete;

    bool ready() const { return ready_; }
    amqp_connection_state_t get() const { return state_; }

private:
    amqp_connection_state_t state_;
    bool ready_ = false;
};

// Publishes a reply the way the agent's queue server does.
void reply(amqp_connection_state_t state, const std::string& replyTo, const std::string& correlationId,
           const std::string& body)
{
    std::string contentType = "text/plain";
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.content_type = bytesOf(contentType);
    properties.correlation_id = bytesOf(correlationId);
    amqp_basic_publish(state, 1, amqp_empty_bytes, bytesOf(replyTo), 0, 0, &properties, bytesOf(body));
}

TEST(DevcloudRequest, PrintsTheReplyWithItsCorrelationIdExactly)
{
    const std::string queue = uniqueQueueName();
    BrokerPeer responder(queue);
    ASSERT_TRUE(responder.ready()) << "RabbitMQ must run on 127.0.0.1:5672 (scripts/services)";
    amqp_basic_consume(responder.get(), 1, bytesOf(queue), amqp_empty_bytes, 0, 0, 1, amqp_empty_table);
    ASSERT_EQ(amqp_get_rpc_reply(responder.get()).reply_type, AMQP_RESPONSE_NORMAL);

    struct Seen {
        std::string body, replyTo, correlationId, contentType;
    } seen;
    std::atomic<bool> answered{false};
    std::thread responderThread([&] {
        amqp_envelope_t envelope;
        timeval timeout{15, 0};
        if (amqp_consume_message(responder.get(), &envelope, &timeout, 0).reply_type != AMQP_RESPONSE_NORMAL)
            return;
        const auto& properties = envelope.message.properties;
        seen.body = bytesText(envelope.message.body);
        if (properties._flags & AMQP_BASIC_REPLY_TO_FLAG)
            seen.replyTo = bytesText(properties.reply_to);
        if (properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG)
            seen.correlationId = bytesText(properties.correlation_id);
        if (properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
            seen.contentType = bytesText(properties.content_type);
        // A stray answer for somebody else first: it must be passed over.
        reply(responder.get(), seen.replyTo, "not-" + seen.correlationId, "wrong answer\n");
        reply(responder.get(), seen.replyTo, seen.correlationId, "answer to: " + seen.body + "\n");
        amqp_basic_ack(responder.get(), 1, envelope.delivery_tag, 0);
        amqp_destroy_envelope(&envelope);
        answered = true;
    });

    const Finished run = runDevcloud({"request", queue, "version", "--timeout", "15"});
    responderThread.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "answer to: version\n");
    EXPECT_EQ(seen.body, "version");
    EXPECT_FALSE(seen.replyTo.empty());
    EXPECT_FALSE(seen.correlationId.empty());
}

TEST(DevcloudRequest, TimesOutWithExitOneWhenNobodyAnswers)
{
    const std::string queue = uniqueQueueName();
    BrokerPeer owner(queue);  // the queue exists, without a consumer
    ASSERT_TRUE(owner.ready()) << "RabbitMQ must run on 127.0.0.1:5672 (scripts/services)";

    const auto start = std::chrono::steady_clock::now();
    const Finished run = runDevcloud({"request", queue, "open", "--timeout", "1"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no reply"), std::string::npos) << run.err;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);

    // The unanswered request expired with the time-out instead of waiting
    // for a consumer.
    EXPECT_TRUE(eventually(
        [&] {
            amqp_queue_declare_ok_t* inspected =
                amqp_queue_declare(owner.get(), 1, bytesOf(queue), 1, 0, 1, 1, amqp_empty_table);
            return inspected != nullptr && inspected->message_count == 0;
        },
        10s));
}

TEST(DevcloudRequest, SaysSoWhenTheQueueNeverAppears)
{
    const Finished run = runDevcloud({"request", uniqueQueueName(), "version", "--timeout", "1"}, 10s);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no queue named devcloud-test-"), std::string::npos) << run.err;
}

TEST(DevcloudRequest, ReachesAQueueDeclaredAfterTheRequestWasSent)
{
    const std::string queue = uniqueQueueName();
    ChildProcess requester(devcloudBinary(), {"request", queue, "version", "--timeout", "15"},
                           {{}, minimalEnvironment()});
    std::this_thread::sleep_for(600ms);  // the first publications come back unroutable

    BrokerPeer responder(queue);
    ASSERT_TRUE(responder.ready()) << "RabbitMQ must run on 127.0.0.1:5672 (scripts/services)";
    amqp_basic_consume(responder.get(), 1, bytesOf(queue), amqp_empty_bytes, 0, 0, 1, amqp_empty_table);
    ASSERT_EQ(amqp_get_rpc_reply(responder.get()).reply_type, AMQP_RESPONSE_NORMAL);
    amqp_envelope_t envelope;
    timeval timeout{10, 0};
    ASSERT_EQ(amqp_consume_message(responder.get(), &envelope, &timeout, 0).reply_type, AMQP_RESPONSE_NORMAL);
    reply(responder.get(), bytesText(envelope.message.properties.reply_to),
          bytesText(envelope.message.properties.correlation_id), "v" TAVIX_VERSION "\n");
    amqp_basic_ack(responder.get(), 1, envelope.delivery_tag, 0);
    amqp_destroy_envelope(&envelope);

    EXPECT_EQ(requester.wait(10s), base::Termination::exited(0)) << requester.stderrText();
    EXPECT_EQ(requester.stdoutText(), "v" TAVIX_VERSION "\n");
}

}  // namespace
}  // namespace tavix::test::devcloud_tests
