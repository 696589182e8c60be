// devcloud: the cloud service on this machine, for the demo, integrators and
// end-to-end tests. See kUsageText for the commands.

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "devcloud/cloud_server.h"
#include "devcloud/cloud_service.h"
#include "devcloud/cloud_state.h"
#include "devcloud/queue_request.h"

namespace {

using namespace tavix;

constexpr const char* kUsageText =
    R"(Usage: devcloud COMMAND [ARGUMENTS] [OPTIONS]

A local stand-in for the tavix cloud service: its Core API over HTTP on
127.0.0.1, and a sender of requests to the agent's queues.

Commands:
  serve [--port N] [--broker-url URL] [--state FILE] [--auto-activate]
        [--health-status STATUS]
      Serve the Core API on 127.0.0.1:N (default 8080; 0 picks a free port)
      until SIGINT or SIGTERM, logging one line per request. An activated
      box gets URL as its connection string (default
      amqp://guest:guest@127.0.0.1:5672/). --auto-activate activates every
      box as it registers. The health check answers STATUS (default 200)
      until `devcloud health` changes it.
  activate CODE [--state FILE]
      Activate the box with this activation code, as a shop operator does.
  boxes [--state FILE]
      List the registered boxes and their peripherals.
  health STATUS [--state FILE]
      Make the health check answer STATUS (200 is healthy; e.g. 503).
  request [--broker-url URL] [--timeout SECONDS] [--] QUEUE BODY
      Send BODY to the agent's queue QUEUE (e.g. 1-main) the way the cloud
      does and print the reply's body exactly as it came. Fails when no
      reply arrives within SECONDS (default 10); a queue that does not
      exist yet is tried again until then. The request expires with the
      time-out, so it is never answered late.
  help
      Show this text.

The state file (default devcloud-state.json in the current directory) holds
the boxes. Every command reads and writes it under a lock, so `activate` and
`health` take effect at once for a running `serve`.

Exit status: 0 success, 1 failure (unknown code, time-out, broker or file
error), 2 wrong usage.
)";

constexpr const char* kDefaultStatePath = "devcloud-state.json";

int usageError(const std::string& message)
{
    std::fprintf(stderr, "devcloud: %s\nRun 'devcloud --help' for usage.\n", message.c_str());
    return 2;
}

int failure(const std::string& message)
{
    std::fprintf(stderr, "devcloud: %s\n", message.c_str());
    return 1;
}

// The command line after the command word: positional arguments and options.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // --name VALUE or --name=VALUE
    std::map<std::string, bool> flags;          // --name
};

// Options that take a value, and options that stand alone, per command.
struct OptionSet {
    std::vector<std::string_view> withValue;
    std::vector<std::string_view> alone;
};

std::optional<std::string> parseArguments(const std::vector<std::string>& words, const OptionSet& options,
                                          Arguments& out)
{
    const auto contains = [](const std::vector<std::string_view>& list, std::string_view name) {
        for (auto entry : list) {
            if (entry == name)
                return true;
        }
        return false;
    };
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--" && !optionsEnded) {
            optionsEnded = true;  // what follows is positional, even "--x"
            continue;
        }
        if (optionsEnded || word.size() < 2 || word.compare(0, 2, "--") != 0) {
            out.positional.push_back(word);
            continue;
        }
        const size_t equals = word.find('=');
        const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (contains(options.alone, name) && equals == std::string::npos) {
            out.flags[name] = true;
        } else if (contains(options.withValue, name)) {
            if (equals != std::string::npos) {
                out.values[name] = word.substr(equals + 1);
            } else if (i + 1 < words.size()) {
                out.values[name] = words[++i];
            } else {
                return "option --" + name + " needs a value";
            }
        } else {
            return "unknown option " + word;
        }
    }
    return std::nullopt;
}

std::optional<int> parseInt(std::string_view text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parseSeconds(std::string_view text)
{
    // strtod (in the "C" locale, which this program never changes) rather
    // than from_chars for double, which libc++ 16 of the clang build lacks.
    // Plain decimal only: no sign, blank or hexadecimal form.
    if (text.empty() || text.find_first_not_of("0123456789.eE-") != std::string_view::npos || text.front() == '-')
        return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    if (copy.empty() || errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0 ||
        value > 86400)
        return std::nullopt;
    return value;
}

std::string statePathOf(const Arguments& arguments)
{
    auto it = arguments.values.find("state");
    return it == arguments.values.end() ? kDefaultStatePath : it->second;
}

std::mutex outputMutex;

// One line on standard output, flushed at once (the output is often a pipe).
void printLine(const std::string& text, bool stamped)
{
    std::lock_guard lock(outputMutex);
    const std::string line = (stamped ? base::log::timestampPrefix() : std::string()) + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

int serve(const Arguments& arguments)
{
    if (!arguments.positional.empty())
        return usageError("serve takes no arguments");
    devcloud::CloudService::Options options;
    int port = 8080;
    int healthStatus = 200;
    if (auto it = arguments.values.find("port"); it != arguments.values.end()) {
        auto value = parseInt(it->second);
        if (!value || *value < 0 || *value > 65535)
            return usageError("not a port: " + it->second);
        port = *value;
    }
    if (auto it = arguments.values.find("health-status"); it != arguments.values.end()) {
        auto value = parseInt(it->second);
        if (!value || !devcloud::isValidHttpStatus(*value))
            return usageError("not an HTTP status: " + it->second);
        healthStatus = *value;
    }
    if (auto it = arguments.values.find("broker-url"); it != arguments.values.end())
        options.brokerUrl = it->second;
    options.autoActivate = arguments.flags.contains("auto-activate");
    const std::string statePath = statePathOf(arguments);

    const devcloud::StateFile stateFile(statePath);
    if (auto status = devcloud::setHealthStatus(stateFile, healthStatus); !status)
        return failure(status.error().message);

    // SIGINT and SIGTERM are taken by sigwait below, never by a handler; the
    // mask is set before the server starts its threads so they inherit it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto server = devcloud::CloudServer::start(statePath, options, static_cast<std::uint16_t>(port));
    if (!server)
        return failure("cannot serve on 127.0.0.1:" + std::to_string(port) + ": " + server.error().message);
    (*server)->service().setObserver(
        [](const httpd::Request& request, const httpd::Response& response, const std::string& note) {
            printLine(devcloud::describeRequest(request, response, note), true);
        });

    printLine("devcloud listening on " + (*server)->baseUrl(), false);
    printLine("  state file " + statePath + ", connection string " + options.brokerUrl +
                  (options.autoActivate ? ", boxes activated as they register" : "") +
                  (healthStatus != 200 ? ", health check answers " + std::to_string(healthStatus) : ""),
              false);

    int signo = 0;
    while (sigwait(&signals, &signo) != 0) {
    }
    printLine(std::string("devcloud stopping on ") + (signo == SIGINT ? "SIGINT" : "SIGTERM"), false);
    (*server)->stop();
    return 0;
}

int activate(const Arguments& arguments)
{
    if (arguments.positional.size() != 1)
        return usageError("activate takes one activation code");
    const devcloud::StateFile stateFile(statePathOf(arguments));
    auto activation = devcloud::activateByCode(stateFile, arguments.positional[0]);
    if (!activation)
        return failure(activation.error().message);
    const auto& box = activation->box;
    printLine("Box " + std::to_string(box.tavixId) + " (code " + box.activationCode + ") " +
                  (activation->wasActivated ? "was already activated" : "activated") + "; token " + box.token,
              false);
    return 0;
}

int boxes(const Arguments& arguments)
{
    if (!arguments.positional.empty())
        return usageError("boxes takes no arguments");
    const devcloud::StateFile stateFile(statePathOf(arguments));
    auto state = stateFile.read();
    if (!state)
        return failure(state.error().message);
    const std::string text = devcloud::describeBoxes(*state);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int health(const Arguments& arguments)
{
    if (arguments.positional.size() != 1)
        return usageError("health takes one HTTP status");
    auto status = parseInt(arguments.positional[0]);
    if (!status || !devcloud::isValidHttpStatus(*status))
        return usageError("not an HTTP status: " + arguments.positional[0]);
    const devcloud::StateFile stateFile(statePathOf(arguments));
    if (auto changed = devcloud::setHealthStatus(stateFile, *status); !changed)
        return failure(changed.error().message);
    printLine("Health check answers " + std::to_string(*status), false);
    return 0;
}

int request(const Arguments& arguments)
{
    if (arguments.positional.size() != 2)
        return usageError("request takes a queue name and a body");
    devcloud::QueueRequest queueRequest;
    queueRequest.queue = arguments.positional[0];
    queueRequest.body = arguments.positional[1];
    queueRequest.brokerUrl = devcloud::kDefaultBrokerUrl;
    if (auto it = arguments.values.find("broker-url"); it != arguments.values.end())
        queueRequest.brokerUrl = it->second;
    if (auto it = arguments.values.find("timeout"); it != arguments.values.end()) {
        auto seconds = parseSeconds(it->second);
        if (!seconds)
            return usageError("not a number of seconds: " + it->second);
        queueRequest.timeout = std::chrono::milliseconds(static_cast<long long>(std::llround(*seconds * 1000)));
    }
    auto reply = devcloud::sendQueueRequest(queueRequest);
    if (!reply)
        return failure(reply.error().message);
    std::fwrite(reply->data(), 1, reply->size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        std::fputs(kUsageText, words.empty() ? stderr : stdout);
        return words.empty() ? 2 : 0;
    }
    const std::string command = words[0];
    words.erase(words.begin());
    for (const auto& word : words) {
        if (word == "--")
            break;
        if (word == "--help" || word == "-h") {
            std::fputs(kUsageText, stdout);
            return 0;
        }
    }

    struct Command {
        OptionSet options;
        int (*run)(const Arguments&);
    };
    const std::map<std::string, Command> commands{
        {"serve", {{{"port", "broker-url", "state", "health-status"}, {"auto-activate"}}, serve}},
        {"activate", {{{"state"}, {}}, activate}},
        {"boxes", {{{"state"}, {}}, boxes}},
        {"health", {{{"state"}, {}}, health}},
        {"request", {{{"broker-url", "timeout"}, {}}, request}},
    };
    auto it = commands.find(command);
    if (it == commands.end())
        return usageError("unknown command " + command);
    Arguments arguments;
    if (auto problem = parseArguments(words, it->second.options, arguments))
        return usageError(*problem);
    return it->second.run(arguments);
}
