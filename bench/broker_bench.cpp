// Round trips of "version" requests through Serve against the round trips of
// a minimal single-threaded rabbitmq-c echo server (the floor), in one run on
// the local broker; then the process's resident memory while serving 1 and
// 10 queues; then the time from starting Serve on a new queue until the
// broker has accepted its subscription (what a cycle that has just started
// the box's server waits for before its attachment pass).
//
//   broker_bench [round trips per server, default 4000] [subscriptions, default 100]
//
// Needs RabbitMQ on 127.0.0.1:5672 (guest/guest).

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "base/version.h"
#include "broker/connection.h"
#include "broker/queue_server.h"

namespace broker = tavix::broker;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUrl = "amqp://guest:guest@127.0.0.1:5672/";

amqp_bytes_t bytesOf(const std::string& text)
{
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string textOf(const amqp_bytes_t& bytes)
{
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "broker_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(const amqp_rpc_reply_t& reply, const char* what)
{
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        die(std::string(what) + " failed");
}

amqp_connection_state_t connectRaw()
{
    amqp_connection_state_t state = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state);
    if (amqp_socket_open(socket, "127.0.0.1", 5672) != AMQP_STATUS_OK)
        die("RabbitMQ is not reachable on 127.0.0.1:5672");
    check(amqp_login(state, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
    amqp_channel_open(state, 1);
    check(amqp_get_rpc_reply(state), "channel.open");
    return state;
}

void closeRaw(amqp_connection_state_t state)
{
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state);
}

// The floor: the least a request server on rabbitmq-c can do per request, on
// one thread: the same declaration, prefetch, exclusive manual-ack consumer,
// reply (text/plain, correlation id) and ack as Serve.
class EchoFloor {
public:
    explicit EchoFloor(std::string queue) : queue_(std::move(queue))
    {
        state_ = connectRaw();
        amqp_table_entry_t entry{};
        entry.key = amqp_cstring_bytes("x-queue-type");
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = amqp_cstring_bytes("classic");
        amqp_table_t args{1, &entry};
        amqp_queue_declare(state_, 1, bytesOf(queue_), 0, 1, 0, 0, args);
        check(amqp_get_rpc_reply(state_), "queue.declare");
        amqp_basic_qos(state_, 1, 0, 1, 0);
        check(amqp_get_rpc_reply(state_), "basic.qos");
        const std::string tag = "consumer-" + queue_;
        amqp_basic_consume(state_, 1, bytesOf(queue_), bytesOf(tag), 0, 0, 1, amqp_empty_table);
        check(amqp_get_rpc_reply(state_), "basic.consume");
        thread_ = std::thread([this] { loop(); });
    }

    ~EchoFloor()
    {
        stop_ = true;
        thread_.join();
        closeRaw(state_);
    }

private:
    void loop()
    {
        while (!stop_) {
            amqp_maybe_release_buffers(state_);
            amqp_envelope_t envelope;
            timeval tv{0, 100000};
            amqp_rpc_reply_t reply = amqp_consume_message(state_, &envelope, &tv, 0);
            if (reply.reply_type != AMQP_RESPONSE_NORMAL)
                continue;
            const amqp_basic_properties_t& request = envelope.message.properties;
            amqp_basic_properties_t props{};
            props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
            props.content_type = amqp_cstring_bytes("text/plain");
            if (request._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
                props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
                props.correlation_id = request.correlation_id;
            }
            const std::string body =
                textOf(envelope.message.body) == "version" ? "v" TAVIX_VERSION "\n" : "unknown action";
            amqp_basic_publish(state_, 1, amqp_empty_bytes, request.reply_to, 0, 0, &props, bytesOf(body));
            amqp_basic_ack(state_, 1, envelope.delivery_tag, 0);
            amqp_destroy_envelope(&envelope);
        }
    }

    std::string queue_;
    amqp_connection_state_t state_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends one request at a time and waits for its reply.
class Requester {
public:
    Requester()
    {
        state_ = connectRaw();
        amqp_queue_declare_ok_t* declared =
            amqp_queue_declare(state_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
        check(amqp_get_rpc_reply(state_), "queue.declare");
        replyQueue_ = textOf(declared->queue);
        amqp_basic_consume(state_, 1, declared->queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
        check(amqp_get_rpc_reply(state_), "basic.consume");
    }

    ~Requester() { closeRaw(state_); }

    // One round trip, in microseconds.
    double roundTrip(const std::string& queue)
    {
        const std::string correlationId = std::to_string(++sequence_);
        amqp_basic_properties_t props{};
        props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
        props.reply_to = bytesOf(replyQueue_);
        props.correlation_id = bytesOf(correlationId);
        const auto start = Clock::now();
        if (amqp_basic_publish(state_, 1, amqp_empty_bytes, bytesOf(queue), 0, 0, &props,
                               amqp_cstring_bytes("version")) != AMQP_STATUS_OK)
            die("publish failed");
        amqp_maybe_release_buffers(state_);
        amqp_envelope_t envelope;
        timeval tv{30, 0};
        check(amqp_consume_message(state_, &envelope, &tv, 0), "waiting for a reply");
        const auto end = Clock::now();
        const bool matches = textOf(envelope.message.properties.correlation_id) == correlationId &&
                             textOf(envelope.message.body) == "v" TAVIX_VERSION "\n";
        amqp_destroy_envelope(&envelope);
        if (!matches)
            die("reply does not match its request");
        return std::chrono::duration<double, std::micro>(end - start).count();
    }

    // Waits until `queue` exists and has a consumer.
    void waitForConsumer(const std::string& queue)
    {
        for (int attempt = 0; attempt < 600; ++attempt) {
            amqp_channel_open(state_, 2);
            check(amqp_get_rpc_reply(state_), "channel.open");
            amqp_queue_declare_ok_t* ok = amqp_queue_declare(state_, 2, bytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
            amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
            if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
                const bool served = ok->consumer_count > 0;
                check(amqp_channel_close(state_, 2, AMQP_REPLY_SUCCESS), "channel.close");
                if (served)
                    return;
            } else {
                amqp_channel_close_ok_t closeOk{};
                amqp_send_method(state_, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        die("no consumer on " + queue);
    }

private:
    amqp_connection_state_t state_;
    std::string replyQueue_;
    unsigned long sequence_ = 0;
};

void removeQueues(const std::vector<std::string>& queues)
{
    amqp_connection_state_t state = connectRaw();
    for (const auto& queue : queues) {
        amqp_queue_delete(state, 1, bytesOf(queue), 0, 0);
        check(amqp_get_rpc_reply(state), "queue.delete");
    }
    closeRaw(state);
}

double percentile(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[index];
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long threadCount()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::strtol(line.c_str() + 8, nullptr, 10);
    return -1;
}

broker::Reply version(const std::string& body)
{
    return {body == "version" ? "v" TAVIX_VERSION "\n" : "unknown action", std::nullopt};
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 4000;
    const std::string tag = std::to_string(::getpid());
    const std::string floorQueue = "bench-floor-" + tag;
    std::vector<std::string> queues;
    for (int i = 0; i < 10; ++i)
        queues.push_back("bench-agent-" + tag + "-" + std::to_string(i));

    Requester requester;
    auto floor = std::make_unique<EchoFloor>(floorQueue);
    const long rssBefore = residentKiB();
    const long threadsBefore = threadCount();

    auto conn = broker::Dial(kUrl);
    if (!conn)
        die("Dial: " + conn.error().text());
    std::vector<std::thread> servers;
    servers.emplace_back([&] { broker::Serve(*conn, queues[0], version); });

    // The agent's subscription starts in the background.
    requester.waitForConsumer(queues[0]);
    // Warm both paths up.
    for (int i = 0; i < 200; ++i) {
        requester.roundTrip(floorQueue);
        requester.roundTrip(queues[0]);
    }

    // Alternate request by request, so that whatever else the machine and
    // the broker are doing hits both alike.
    std::vector<double> floorSamples, agentSamples;
    for (int i = 0; i < rounds; ++i) {
        floorSamples.push_back(requester.roundTrip(floorQueue));
        agentSamples.push_back(requester.roundTrip(queues[0]));
    }
    const long rssOne = residentKiB();
    const long threadsOne = threadCount();

    for (int i = 1; i < 10; ++i)
        servers.emplace_back([&, i] { broker::Serve(*conn, queues[i], version); });
    for (const auto& queue : queues)
        requester.waitForConsumer(queue);
    for (int pass = 0; pass < 50; ++pass)
        for (const auto& queue : queues)
            requester.roundTrip(queue);
    const long rssTen = residentKiB();
    const long threadsTen = threadCount();

    const double floorP50 = percentile(floorSamples, 0.50), floorP99 = percentile(floorSamples, 0.99);
    const double agentP50 = percentile(agentSamples, 0.50), agentP99 = percentile(agentSamples, 0.99);
    std::printf("round trip of \"version\", %zu requests each, microseconds\n", agentSamples.size());
    std::printf("  %-28s p50 %8.1f   p99 %8.1f\n", "rabbitmq-c echo loop (floor)", floorP50, floorP99);
    std::printf("  %-28s p50 %8.1f   p99 %8.1f\n", "Serve", agentP50, agentP99);
    std::printf("  Serve / floor               p50 %8.2fx  p99 %8.2fx\n", agentP50 / floorP50, agentP99 / floorP99);
    std::printf("resident memory of the process, KiB\n");
    std::printf("  before Dial (requester and floor only) %8ld\n", rssBefore);
    std::printf("  serving 1 queue                        %8ld\n", rssOne);
    std::printf("  serving 10 queues                      %8ld  (+%ld for 9 more)\n", rssTen, rssTen - rssOne);
    std::printf("threads of the process\n");
    std::printf("  before Dial %ld, serving 1 queue %ld, serving 10 queues %ld\n", threadsBefore, threadsOne,
                threadsTen);

    // Serve on a queue that does not exist yet, as on a box's first start:
    // channel, declaration, prefetch, subscription.
    const int subscriptions = argc > 2 ? std::atoi(argv[2]) : 100;
    // The servers keep a reference to their queue's name: a deque does not
    // move its elements when it grows.
    std::deque<std::string> subscribeQueues;
    std::vector<double> subscribeSamples;
    for (int i = 0; i < subscriptions; ++i) {
        const std::string& queue = subscribeQueues.emplace_back("bench-subscribe-" + tag + "-" + std::to_string(i));
        const auto start = Clock::now();
        servers.emplace_back([&] { broker::Serve(*conn, queue, version); });
        if (!(*conn)->awaitSubscribed(queue, std::chrono::seconds(30)))
            die("no subscription on " + queue);
        subscribeSamples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (!subscribeSamples.empty())
        std::printf("Serve until subscribed, new queue, %zu servers, milliseconds: p50 %.2f  p99 %.2f  max %.2f\n",
                    subscribeSamples.size(), percentile(subscribeSamples, 0.50), percentile(subscribeSamples, 0.99),
                    *std::max_element(subscribeSamples.begin(), subscribeSamples.end()));

    floor.reset();
    (void)(*conn)->Close();
    for (auto& server : servers)
        server.join();
    (void)tavix::base::waitForTasks(std::chrono::seconds(30));
    queues.push_back(floorQueue);
    queues.insert(queues.end(), subscribeQueues.begin(), subscribeQueues.end());
    removeQueues(queues);
    return 0;
}
