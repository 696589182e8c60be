#include "support/broker_vhost.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "base/process.h"
#include "support/eventually.h"
#include "support/text.h"

namespace tavix::test {

BrokerVhost::BrokerVhost()
{
    static std::atomic<int> counter{0};
    name_ = "tavix-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    auto added = base::runCommand({"rabbitmqctl", "-q", "add_vhost", name_});
    if (!added)
        throw std::runtime_error("rabbitmqctl add_vhost failed (is RabbitMQ running? scripts/services starts it): " +
                                 added.error().text());
    auto permitted = base::runCommand({"rabbitmqctl", "-q", "set_permissions", "-p", name_, "guest", ".*", ".*", ".*"});
    if (!permitted)
        throw std::runtime_error("rabbitmqctl set_permissions failed: " + permitted.error().text());
}

BrokerVhost::~BrokerVhost()
{
    (void)base::runCommand({"rabbitmqctl", "-q", "delete_vhost", name_});
}

std::string BrokerVhost::url(int port) const
{
    return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/" + name_;
}

std::string BrokerVhost::listQueues(const std::string& columns) const
{
    auto out = base::runShell("rabbitmqctl -q list_queues -p " + name_ + " " + columns);
    return out ? *out : std::string();
}

std::string BrokerVhost::listConsumers(const std::string& columns) const
{
    auto out = base::runShell("rabbitmqctl -q list_consumers -p " + name_ + " " + columns);
    return out ? *out : std::string();
}

int BrokerVhost::consumers(const std::string& queue) const
{
    // One line per consumer, the queue's name alone on it.
    return occurrences("\n" + listConsumers("queue_name"), "\n" + queue + "\n");
}

bool BrokerVhost::waitForConsumers(const std::string& queue, int count, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return consumers(queue) >= count; }, timeout);
}

bool BrokerVhost::deleteQueue(const std::string& queue) const
{
    return base::runCommand({"rabbitmqctl", "-q", "delete_queue", "-p", name_, queue}).has_value();
}

std::string BrokerVhost::listChannels(const std::string& columns) const
{
    // Channels are listed for every virtual host: keep this one's rows.
    auto out = base::runShell("rabbitmqctl -q list_channels vhost " + columns);
    if (!out)
        return {};
    std::string mine;
    const std::string prefix = name_ + "\t";
    std::size_t start = 0;
    while (start < out->size()) {
        std::size_t end = out->find('\n', start);
        if (end == std::string::npos)
            end = out->size();
        if (out->compare(start, prefix.size(), prefix) == 0)
            mine += out->substr(start + prefix.size(), end - start - prefix.size()) + "\n";
        start = end + 1;
    }
    return mine;
}

}  // namespace tavix::test
