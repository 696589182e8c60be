#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/ci.h"

namespace tavix::test {

// The three-node RabbitMQ cluster that scripts/services runs beside the main
// broker, for tests that take broker nodes away under connected clients:
// nodes 1, 2 and 3 are "tavix-c1@localhost" .. "tavix-c3@localhost", with
// AMQP on 127.0.0.1:5681 .. 5683 (guest/guest), nodes 2 and 3 joined to
// node 1.
//
// Nodes are killed, restarted, stopped and started through
// scripts/cluster-node, which waits where the action needs it. An object
// remembers the nodes it took away and brings them back when it goes away,
// so a test that fails half-way leaves a whole cluster to the next one.
//
// Such tests belong in a `cluster` folder (tests/integration/cluster/):
// ctest runs the tests of those folders one at a time (the resource lock
// "broker_cluster"), as they change one shared cluster.
//
// One object per test, used from the test's thread.
class BrokerCluster {
public:
    static constexpr int kNodes = 3;

    BrokerCluster() = default;
    // Starts again every node this object killed or stopped.
    ~BrokerCluster();
    BrokerCluster(const BrokerCluster&) = delete;
    BrokerCluster& operator=(const BrokerCluster&) = delete;

    // Node 1..3: "tavix-c1@localhost", 5681, and
    // "amqp://guest:guest@127.0.0.1:5681/<vhost>" (the default virtual host
    // when `vhost` is empty).
    static std::string nodeName(int node);
    static std::uint16_t amqpPort(int node);
    static std::string url(int node, const std::string& vhost = {});

    // kill -9 of the node's Erlang VM; returns once it has ended.
    [[nodiscard]] base::Status kill(int node);
    // Starts the node's VM again if it is down (or its app if stopped) and
    // waits until it runs in the cluster again.
    [[nodiscard]] base::Status start(int node);
    // rabbitmqctl stop_app / start_app; start_app waits until it runs.
    [[nodiscard]] base::Status stopApp(int node);
    [[nodiscard]] base::Status startApp(int node);

    // "running", "stopped" (VM up, app stopped or booting) or "down".
    static std::string status(int node);

    // `rabbitmqctl -n <node> -q -s <args...>` (the asked node must run): its
    // lines, each split at tabs.
    [[nodiscard]] static base::Result<std::vector<std::vector<std::string>>> ctl(int node,
                                                                                 const std::vector<std::string>& args);

    // Where queue `queue` of `vhost` lives as node `askedNode` lists it: the
    // node of a classic queue's process, the leader of a quorum or stream
    // queue; empty when the queue is not listed.
    static std::string queueNode(const std::string& queue, const std::string& vhost = "/", int askedNode = 1);
    // The queue's state column as `askedNode` lists it ("running", "down",
    // ...); empty when not listed.
    static std::string queueState(const std::string& queue, const std::string& vhost = "/", int askedNode = 1);
    // Deletes the queue through `askedNode`; false when that failed.
    static bool deleteQueue(const std::string& queue, const std::string& vhost = "/", int askedNode = 1);

private:
    base::Status run(int node, const std::string& action);
    // Runs `action` and remembers (forgets) the node as taken away.
    base::Status takeAway(int node, const std::string& action);
    base::Status bringBack(int node, const std::string& action);

    std::set<int> takenAway_;
};

// Empty when node 1 reports all three nodes running; else the reason.
std::string clusterUnavailableReason();

// In a test's SetUp or body: fails under CI=true, else skips, when the
// cluster is not running.
#define TAVIX_REQUIRE_CLUSTER()                                                                                        \
    do {                                                                                                               \
        if (std::string reason = ::tavix::test::clusterUnavailableReason(); !reason.empty()) {                         \
            if (::tavix::test::underCi())                                                                              \
                FAIL() << reason << " (scripts/services starts it)";                                                   \
            GTEST_SKIP() << reason << " (scripts/services starts it)";                                                 \
        }                                                                                                              \
    } while (false)

}  // namespace tavix::test
