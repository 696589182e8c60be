// tavix-diagnostics: asks boxes through the chain's broker for their
// diagnostics and shows them: one box in full, many as a table. Exit status
// 0 when every box asked answered and none reports trouble, 1 otherwise,
// 2 for a wrong command line, 3 when the broker cannot be reached.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/box_report.h"
#include "diagnostics/inquiry.h"

namespace {

constexpr const char* kUsage =
    "usage: tavix-diagnostics [options] BOX...\n"
    "Asks boxes for their diagnostics through the broker and shows them.\n"
    "BOX is a box id (17), a range (1-500), or a comma list of either.\n"
    "  -b, --broker URL     the broker's connection string (amqp://user:password@host/vhost,\n"
    "                       or amqps://); default: $TAVIX_BROKER_URL\n"
    "  -t, --timeout SECS   one time-out for the whole run (default 10)\n"
    "      --json           print JSON for scripts\n"
    "  -h, --help           this text\n"
    "For amqps, TAVIX_BROKER_CA_FILE names the CA file the broker must chain to\n"
    "(default: the system's trust store).\n"
    "Exit status: 0 every box answered and none reports trouble; 1 a box did not\n"
    "answer or reports trouble; 2 wrong usage; 3 the broker cannot be reached.\n";

int usageError(const std::string& message)
{
    std::fprintf(stderr, "tavix-diagnostics: %s\n%s", message.c_str(), kUsage);
    return 2;
}

std::string fromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace tavix::diagnostics;
    Inquiry inquiry;
    inquiry.brokerUrl = fromEnvironment("TAVIX_BROKER_URL");
    inquiry.caFile = fromEnvironment("TAVIX_BROKER_CA_FILE");
    bool json = false;
    std::vector<std::string> boxes;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-b" || arg == "--broker") {
            if (!value(inquiry.brokerUrl))
                return usageError("missing value for " + std::string(arg));
        } else if (arg == "-t" || arg == "--timeout") {
            if (!value(text))
                return usageError("missing value for " + std::string(arg));
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400)
                return usageError("the time-out must be a number of seconds above 0: " + text);
            inquiry.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        } else if (arg == "--json") {
            json = true;
        } else if (arg.starts_with("-") && arg.size() > 1 && !(arg[1] >= '0' && arg[1] <= '9')) {
            return usageError("unknown option " + std::string(arg));
        } else {
            boxes.emplace_back(arg);
        }
    }
    if (inquiry.brokerUrl.empty())
        return usageError("no broker: give --broker URL or set TAVIX_BROKER_URL");
    auto ids = parseBoxIds(boxes);
    if (!ids)
        return usageError(ids.error().text());
    inquiry.boxIds = std::move(*ids);

    auto answers = askBoxes(inquiry);
    if (!answers) {
        std::fprintf(stderr, "tavix-diagnostics: %s\n", answers.error().text().c_str());
        return 3;
    }
    std::vector<BoxSummary> summaries;
    summaries.reserve(answers->size());
    for (const BoxAnswer& answer : *answers)
        summaries.push_back(summarize(answer));

    if (json)
        std::fputs(renderJson(summaries).c_str(), stdout);
    else if (summaries.size() == 1)
        std::fputs(renderOne(summaries.front()).c_str(), stdout);
    else
        std::fputs(renderTable(summaries).c_str(), stdout);
    return allWell(summaries) ? 0 : 1;
}
