#include "broker_test_support.h"

#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "support/ci.h"

namespace tavix::test {
namespace {

amqp_bytes_t bytesOf(const std::string& text)
{
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string textOf(const amqp_bytes_t& bytes)
{
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

void check(const amqp_rpc_reply_t& reply, const char* what)
{
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        throw std::runtime_error(std::string("requester: ") + what + " failed");
}

int replyCode(const amqp_rpc_reply_t& reply)
{
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD)
        return static_cast<const amqp_channel_close_t*>(reply.reply.decoded)->reply_code;
    if (reply.reply_type == AMQP_RESPONSE_NORMAL)
        return 0;
    throw std::runtime_error("requester: connection-level failure");
}

}  // namespace

broker::Reply echoReply(const std::string& body)
{
    return {body, std::nullopt};
}

std::string brokerUrl(std::uint16_t port)
{
    return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/";
}

bool brokerAvailable()
{
    try {
        Requester probe;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string uniqueName(const std::string& prefix)
{
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}();
    return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + std::to_string(salt);
}

Requester::Requester(const std::string& vhost)
{
    state_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    if (socket == nullptr || amqp_socket_open(socket, "127.0.0.1", kBrokerPort) != AMQP_STATUS_OK) {
        amqp_destroy_connection(state_);
        throw std::runtime_error("requester: broker not reachable on 127.0.0.1:5672");
    }
    amqp_rpc_reply_t login =
        amqp_login(state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
        amqp_destroy_connection(state_);
        throw std::runtime_error("requester: login failed");
    }
    amqp_channel_open(state_, 1);
    check(amqp_get_rpc_reply(state_), "channel.open");
    amqp_queue_declare_ok_t* declared = amqp_queue_declare(state_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "queue.declare");
    replyQueue_ = textOf(declared->queue);
    amqp_basic_consume(state_, 1, declared->queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "basic.consume");
}

Requester::~Requester()
{
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
}

void Requester::send(const std::string& queue, const std::string& body, const std::optional<std::string>& correlationId,
                     const std::optional<std::string>& replyTo, const std::optional<std::string>& messageId,
                     bool persistent)
{
    amqp_basic_properties_t props{};
    const std::string& to = replyTo ? *replyTo : replyQueue_;
    props._flags = AMQP_BASIC_REPLY_TO_FLAG;
    props.reply_to = bytesOf(to);
    if (correlationId) {
        props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
        props.correlation_id = bytesOf(*correlationId);
    }
    if (messageId) {
        props._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
        props.message_id = bytesOf(*messageId);
    }
    if (persistent) {
        props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    }
    if (amqp_basic_publish(state_, 1, amqp_empty_bytes, bytesOf(queue), 0, 0, &props, bytesOf(body)) != AMQP_STATUS_OK)
        throw std::runtime_error("requester: publish failed");
}

std::optional<ReceivedMessage> Requester::receive(std::chrono::milliseconds timeout)
{
    amqp_maybe_release_buffers(state_);
    amqp_envelope_t envelope;
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    amqp_rpc_reply_t reply = amqp_consume_message(state_, &envelope, &tv, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return std::nullopt;
    ReceivedMessage message;
    message.body = textOf(envelope.message.body);
    const amqp_basic_properties_t& props = envelope.message.properties;
    message.propertyFlags = props._flags;
    if (props._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
        message.contentType = textOf(props.content_type);
    if (props._flags & AMQP_BASIC_CORRELATION_ID_FLAG)
        message.correlationId = textOf(props.correlation_id);
    amqp_destroy_envelope(&envelope);
    return message;
}

std::uint16_t Requester::openChannel()
{
    const std::uint16_t channel = nextChannel_++;
    amqp_channel_open(state_, channel);
    check(amqp_get_rpc_reply(state_), "channel.open");
    return channel;
}

void Requester::closeChannel(std::uint16_t channel)
{
    check(amqp_channel_close(state_, channel, AMQP_REPLY_SUCCESS), "channel.close");
}

// A refused method closes the channel: answer the broker's channel.close.
static void acknowledgeClose(amqp_connection_state_t state, std::uint16_t channel)
{
    amqp_channel_close_ok_t ok{};
    amqp_send_method(state, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
}

std::optional<QueueCounts> Requester::inspect(const std::string& queue)
{
    const std::uint16_t channel = openChannel();
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(state_, channel, bytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
    if (replyCode(reply) != 0) {
        acknowledgeClose(state_, channel);
        return std::nullopt;
    }
    QueueCounts counts{ok->message_count, ok->consumer_count};
    closeChannel(channel);
    return counts;
}

bool Requester::waitForOneConsumer(const std::string& queue, std::chrono::milliseconds timeout)
{
    return eventually(
        [&] {
            std::optional<QueueCounts> counts = inspect(queue);
            return counts && counts->consumers == 1;
        },
        timeout);
}

bool Requester::declare(const std::string& queue, bool durable)
{
    const std::uint16_t channel = openChannel();
    amqp_queue_declare(state_, channel, bytesOf(queue), 0, durable, 0, 0, amqp_empty_table);
    if (replyCode(amqp_get_rpc_reply(state_)) != 0) {
        acknowledgeClose(state_, channel);
        return false;
    }
    closeChannel(channel);
    return true;
}

void Requester::remove(const std::string& queue)
{
    const std::uint16_t channel = openChannel();
    amqp_queue_delete(state_, channel, bytesOf(queue), 0, 0);
    if (replyCode(amqp_get_rpc_reply(state_)) != 0) {
        acknowledgeClose(state_, channel);
        return;
    }
    closeChannel(channel);
}

int Requester::tryConsume(const std::string& queue)
{
    const std::uint16_t channel = openChannel();
    amqp_basic_consume(state_, channel, bytesOf(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    const int code = replyCode(amqp_get_rpc_reply(state_));
    if (code != 0)
        acknowledgeClose(state_, channel);
    else
        closeChannel(channel);
    return code;
}

std::vector<std::vector<std::string>> rabbitmqctl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"rabbitmqctl", "-s"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Result<std::string> output = base::runCommand(argv);
    if (!output)
        throw std::runtime_error("rabbitmqctl failed: " + output.error().text());
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(*output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            fields.push_back(cell);
        rows.push_back(std::move(fields));
    }
    return rows;
}

std::vector<std::string> queueRow(const std::string& queue, const std::vector<std::string>& columns)
{
    std::vector<std::string> args{"list_queues", "name"};
    args.insert(args.end(), columns.begin(), columns.end());
    for (auto& row : rabbitmqctl(args))
        if (!row.empty() && row[0] == queue)
            return {row.begin() + 1, row.end()};
    return {};
}

void BrokerTest::joinServers()
{
    for (auto& server : servers_)
        server.join();
    servers_.clear();
}

}  // namespace tavix::test

#include "base/tasks.h"

namespace tavix::test {

ConsumerCheck::ConsumerCheck(std::shared_ptr<broker::Connection> conn, std::string queue,
                             broker::RequestHandler handler, std::shared_ptr<broker::CarriedOutRequests> record)
    : conn_(std::move(conn)), queue_(std::move(queue)), handler_(std::move(handler)), record_(std::move(record))
{
}

void ConsumerCheck::operator()()
{
    if (!conn_->hasConsumer(queue_)) {
        ++started_;
        base::startTask([conn = conn_, queue = queue_, handler = handler_, record = record_] {
            broker::Serve(conn, queue, handler, record);
        });
    }
}

void BrokerTest::SetUp()
{
    if (brokerAvailable())
        return;
    if (underCi())
        FAIL() << "RabbitMQ is not running on 127.0.0.1:5672 (start it with scripts/services)";
    GTEST_SKIP() << "RabbitMQ is not running on 127.0.0.1:5672";
}

void BrokerTest::TearDown()
{
    for (auto& conn : connections_)
        (void)conn->Close();
    joinServers();
    connections_.clear();
    if (!queues_.empty()) {
        Requester cleaner;
        for (const auto& queue : queues_)
            cleaner.remove(queue);
    }
    EXPECT_TRUE(base::waitForTasks(std::chrono::seconds(60))) << base::runningTasks() << " tasks still run";
}

std::shared_ptr<broker::Connection> BrokerTest::dial(const std::string& url, const broker::ConnectionOptions& options)
{
    base::Result<std::shared_ptr<broker::Connection>> conn = broker::Dial(url, options);
    if (!conn)
        throw std::runtime_error("Dial failed: " + conn.error().text());
    connections_.push_back(*conn);
    return *conn;
}

std::string BrokerTest::queueName(const std::string& prefix)
{
    queues_.push_back(uniqueName(prefix));
    return queues_.back();
}

void BrokerTest::serve(const std::shared_ptr<broker::Connection>& conn, const std::string& queue,
                       broker::RequestHandler handler, std::shared_ptr<broker::CarriedOutRequests> record)
{
    servers_.emplace_back([conn, queue, handler = std::move(handler), record = std::move(record)] {
        broker::Serve(conn, queue, handler, record);
    });
}

}  // namespace tavix::test
