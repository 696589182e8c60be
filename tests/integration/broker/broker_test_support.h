#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/text.h"

// Helpers of the broker integration tests: an independent requester written
// straight on rabbitmq-c, rabbitmqctl read-outs.
namespace tavix::test {

inline constexpr std::uint16_t kBrokerPort = 5672;

// "amqp://guest:guest@127.0.0.1:<port>/".
std::string brokerUrl(std::uint16_t port = kBrokerPort);

// Whether the broker answers; tests skip without one, except under CI=true
// where its absence fails them.
bool brokerAvailable();

// A name no other test uses: "<prefix>-<pid>-<counter>-<random>".
std::string uniqueName(const std::string& prefix);

// A message as a requester receives it.
struct ReceivedMessage {
    std::string body;
    std::optional<std::string> contentType;
    std::optional<std::string> correlationId;
    amqp_flags_t propertyFlags = 0;
};

struct QueueCounts {
    std::uint32_t messages = 0;
    std::uint32_t consumers = 0;
};

// A requester on its own connection to the broker (no heartbeats), used from
// one thread at a time: publishes requests with reply-to set to its own
// exclusive reply queue, receives replies, inspects and manages queues.
class Requester {
public:
    explicit Requester(const std::string& vhost = "/");
    ~Requester();
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    const std::string& replyQueue() const { return replyQueue_; }

    // Publishes `body` to `queue` through the default exchange, reply-to set
    // to `replyTo` (the own reply queue when not given), persistent when
    // asked.
    void send(const std::string& queue, const std::string& body,
              const std::optional<std::string>& correlationId = std::nullopt,
              const std::optional<std::string>& replyTo = std::nullopt,
              const std::optional<std::string>& messageId = std::nullopt, bool persistent = false);

    // The next reply on the own reply queue, or nothing after `timeout`.
    std::optional<ReceivedMessage> receive(std::chrono::milliseconds timeout);

    // Passive declaration on a fresh channel; nothing when the queue is
    // missing.
    std::optional<QueueCounts> inspect(const std::string& queue);

    // Waits until `queue` exists with exactly one consumer (a server took
    // it); false after `timeout`.
    bool waitForOneConsumer(const std::string& queue, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Declares a queue (not auto-delete, not exclusive); false if refused.
    bool declare(const std::string& queue, bool durable);
    void remove(const std::string& queue);

    // Tries an exclusive-less basic.consume on `queue`: the broker's reply
    // code (0 when accepted, then cancelled again).
    int tryConsume(const std::string& queue);

private:
    std::uint16_t openChannel();
    void closeChannel(std::uint16_t channel);

    amqp_connection_state_t state_ = nullptr;
    std::string replyQueue_;
    std::uint16_t nextChannel_ = 2;
};

// Lines of `rabbitmqctl -s <args...>`, each split at tabs.
std::vector<std::vector<std::string>> rabbitmqctl(const std::vector<std::string>& args);

// The row of `rabbitmqctl -s list_queues name <columns...>` for `queue`
// (without the name), empty when not listed.
std::vector<std::string> queueRow(const std::string& queue, const std::vector<std::string>& columns);

}  // namespace tavix::test

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/queue_server.h"

namespace tavix::test {

// A request handler that answers with the request's own body.
broker::Reply echoReply(const std::string& body);

// The supervisor's way: check for a consumer and start a server (on a task of
// its own) when there is none. Used from one thread.
class ConsumerCheck {
public:
    ConsumerCheck(std::shared_ptr<broker::Connection> conn, std::string queue,
                  broker::RequestHandler handler = echoReply,
                  std::shared_ptr<broker::CarriedOutRequests> record = nullptr);

    void operator()();
    int started() const { return started_; }

private:
    std::shared_ptr<broker::Connection> conn_;
    std::string queue_;
    broker::RequestHandler handler_;
    std::shared_ptr<broker::CarriedOutRequests> record_;
    int started_ = 0;
};

// Base of the broker tests: needs the broker (skips without one, fails under
// CI=true), and at the end closes every connection it dialled, joins every
// queue server and checks that every recovery task has ended.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Dials `url` and keeps the connection for the clean-up.
    std::shared_ptr<broker::Connection> dial(const std::string& url = brokerUrl(),
                                             const broker::ConnectionOptions& options = {});
    // A fresh queue name, deleted from the broker at the end.
    std::string queueName(const std::string& prefix);
    // Runs Serve on a thread of its own.
    void serve(const std::shared_ptr<broker::Connection>& conn, const std::string& queue,
               broker::RequestHandler handler, std::shared_ptr<broker::CarriedOutRequests> record = nullptr);
    // Waits until every server started by serve() has returned.
    void joinServers();

private:
    std::vector<std::shared_ptr<broker::Connection>> connections_;
    std::vector<std::thread> servers_;
    std::vector<std::string> queues_;
};

}  // namespace tavix::test
