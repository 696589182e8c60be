#pragma once

#include <chrono>
#include <string>

namespace tavix::test {

// A virtual host of its own on the local RabbitMQ for one test, so queues of
// parallel tests (and of earlier runs) never meet. Made with rabbitmqctl,
// guest given every permission; deleted with its queues on destruction.
class BrokerVhost {
public:
    BrokerVhost();
    ~BrokerVhost();
    BrokerVhost(const BrokerVhost&) = delete;
    BrokerVhost& operator=(const BrokerVhost&) = delete;

    const std::string& name() const { return name_; }
    // "amqp://guest:guest@127.0.0.1:<port>/<vhost>"
    std::string url(int port = 5672) const;

    // Runs `rabbitmqctl -q <args> -p <vhost>`-style listings; the output.
    std::string listQueues(const std::string& columns) const;
    std::string listConsumers(const std::string& columns) const;
    // How many consumers `queue` of this virtual host has.
    int consumers(const std::string& queue) const;
    // Waits until `queue` has at least `count` consumers; false when it has
    // fewer after `timeout`.
    bool waitForConsumers(const std::string& queue, int count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // The channels of this virtual host, `columns` of each, tab-separated.
    std::string listChannels(const std::string& columns) const;
    // Deletes a queue of this virtual host, as an operator would; false if
    // rabbitmqctl failed.
    bool deleteQueue(const std::string& queue) const;

private:
    std::string name_;
};

}  // namespace tavix::test
