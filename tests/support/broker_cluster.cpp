#include "support/broker_cluster.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "base/process.h"
#include "support/child_process.h"

namespace tavix::test {
namespace {

constexpr const char* kNodeScript = TAVIX_SOURCE_DIR "/scripts/cluster-node";
// A restart replays the node's data and waits for its peers; the script
// itself gives up after a few minutes.
constexpr auto kScriptTimeout = std::chrono::minutes(6);

void checkNode(int node)
{
    if (node < 1 || node > BrokerCluster::kNodes)
        throw std::invalid_argument("no cluster node " + std::to_string(node));
}

std::vector<std::vector<std::string>> rowsOf(const std::string& output)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Empty cells count, the last one too (a classic queue's leader).
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        rows.push_back(std::move(fields));
    }
    return rows;
}

// The columns of `queue`'s row in `askedNode`'s list_queues, without the
// name; empty when not listed or when the node does not answer.
std::vector<std::string> queueRow(const std::string& queue, const std::string& vhost, int askedNode,
                                  const std::vector<std::string>& columns)
{
    std::vector<std::string> args{"list_queues", "-p", vhost, "name"};
    args.insert(args.end(), columns.begin(), columns.end());
    auto rows = BrokerCluster::ctl(askedNode, args);
    if (!rows)
        return {};
    for (auto& row : *rows)
        if (row.size() == columns.size() + 1 && row[0] == queue)
            return {row.begin() + 1, row.end()};
    return {};
}

}  // namespace

BrokerCluster::~BrokerCluster()
{
    for (int node : takenAway_)
        (void)run(node, "start");
}

std::string BrokerCluster::nodeName(int node)
{
    checkNode(node);
    return "tavix-c" + std::to_string(node) + "@localhost";
}

std::uint16_t BrokerCluster::amqpPort(int node)
{
    checkNode(node);
    return static_cast<std::uint16_t>(5680 + node);
}

std::string BrokerCluster::url(int node, const std::string& vhost)
{
    return "amqp://guest:guest@127.0.0.1:" + std::to_string(amqpPort(node)) + "/" + vhost;
}

base::Status BrokerCluster::run(int node, const std::string& action)
{
    checkNode(node);
    ChildProcess::Options options;
    options.workingDirectory = "/";
    options.environment = minimalEnvironment();
    ChildProcess script(kNodeScript, {nodeName(node), action}, options);
    std::optional<base::Termination> status = script.wait(kScriptTimeout);
    if (status && status->succeeded())
        return {};
    std::string what = "scripts/cluster-node " + nodeName(node) + " " + action;
    if (!status)
        return base::fail(what + ": still running after " + std::to_string(kScriptTimeout.count()) + " minutes");
    return base::fail(what + ": " + status->text() + ": " + script.stderrText());
}

base::Status BrokerCluster::takeAway(int node, const std::string& action)
{
    takenAway_.insert(node);
    return run(node, action);
}

base::Status BrokerCluster::bringBack(int node, const std::string& action)
{
    base::Status back = run(node, action);
    if (back)
        takenAway_.erase(node);
    return back;
}

base::Status BrokerCluster::kill(int node)
{
    return takeAway(node, "kill");
}

base::Status BrokerCluster::start(int node)
{
    return bringBack(node, "start");
}

base::Status BrokerCluster::stopApp(int node)
{
    return takeAway(node, "stop_app");
}

base::Status BrokerCluster::startApp(int node)
{
    return bringBack(node, "start_app");
}

std::string BrokerCluster::status(int node)
{
    auto out = base::runCommand({kNodeScript, nodeName(node), "status"});
    if (!out)
        return {};
    std::string text = *out;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

base::Result<std::vector<std::vector<std::string>>> BrokerCluster::ctl(int node, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"rabbitmqctl", "-n", nodeName(node), "-q", "-s"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Result<std::string> output = base::runCommand(argv);
    if (!output)
        return base::fail("rabbitmqctl -n " + nodeName(node) + " failed: " + output.error().text());
    return rowsOf(*output);
}

std::string BrokerCluster::queueNode(const std::string& queue, const std::string& vhost, int askedNode)
{
    // rabbitmqctl 3.10 has no node column: a classic queue's node is that of
    // its process, "<tavix-c2@localhost.1234.5678.0>"; quorum and stream
    // queues name their leader.
    std::vector<std::string> row = queueRow(queue, vhost, askedNode, {"type", "pid", "leader"});
    if (row.empty())
        return {};
    if (row[0] != "classic")
        return row[2];
    std::string pid = row[1];
    if (pid.size() < 2 || pid.front() != '<' || pid.back() != '>')
        return {};
    pid = pid.substr(1, pid.size() - 2);
    for (int dots = 0; dots < 3; ++dots) {
        const std::size_t dot = pid.rfind('.');
        if (dot == std::string::npos)
            return {};
        pid.resize(dot);
    }
    return pid;
}

std::string BrokerCluster::queueState(const std::string& queue, const std::string& vhost, int askedNode)
{
    std::vector<std::string> row = queueRow(queue, vhost, askedNode, {"state"});
    return row.empty() ? std::string() : row[0];
}

bool BrokerCluster::deleteQueue(const std::string& queue, const std::string& vhost, int askedNode)
{
    return ctl(askedNode, {"delete_queue", "-p", vhost, queue}).has_value();
}

std::string clusterUnavailableReason()
{
    const std::string first = BrokerCluster::nodeName(1);
    auto out = base::runCommand({"rabbitmqctl", "-n", first, "-q", "cluster_status", "--formatter", "json"});
    if (!out)
        return "the RabbitMQ test cluster does not answer on " + first;
    // {"running_nodes":["tavix-c1@localhost",...],...}
    const std::string key = "\"running_nodes\":[";
    const std::size_t begin = out->find(key);
    const std::size_t end = begin == std::string::npos ? begin : out->find(']', begin);
    const std::string running =
        begin == std::string::npos || end == std::string::npos ? std::string() : out->substr(begin, end - begin);
    for (int node = 1; node <= BrokerCluster::kNodes; ++node)
        if (running.find('"' + BrokerCluster::nodeName(node) + '"') == std::string::npos)
            return "the RabbitMQ test cluster runs without " + BrokerCluster::nodeName(node);
    return {};
}

}  // namespace tavix::test
