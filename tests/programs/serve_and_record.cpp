// A queue server with a record of carried-out requests, as a process of its
// own, for tests that end it between a request's effect and its
// acknowledgement:
//
//   serve_and_record URL QUEUE JOURNAL EFFECTS [--die-after-record]
//
// Each request appends its body as one line to EFFECTS (the effect) and is
// answered "done-N", N the number of lines EFFECTS then holds. With
// --die-after-record the process kills itself (SIGKILL) as soon as the first
// request is on record: after its effect, before its reply and its ack.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "base/log.h"
#include "broker/carried_out_requests.h"
#include "broker/connection.h"
#include "broker/queue_server.h"

namespace {

class DyingRecord : public tavix::broker::CarriedOutRequests {
public:
    using CarriedOutRequests::CarriedOutRequests;
    void remember(const std::string& queue, const std::string& identity, const std::string& reply) override
    {
        CarriedOutRequests::remember(queue, identity, reply);
        std::raise(SIGKILL);
    }
};

int linesIn(const std::string& path)
{
    std::ifstream in(path);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace tavix;
    if (argc < 5) {
        std::cerr << "usage: serve_and_record URL QUEUE JOURNAL EFFECTS [--die-after-record]\n";
        return 2;
    }
    const std::string url = argv[1], queue = argv[2], journal = argv[3], effects = argv[4];
    base::log::useStderr();
    const bool die = argc > 5 && std::string(argv[5]) == "--die-after-record";
    std::shared_ptr<broker::CarriedOutRequests> record =
        die ? std::make_shared<DyingRecord>(journal) : std::make_shared<broker::CarriedOutRequests>(journal);
    base::Result<std::shared_ptr<broker::Connection>> conn = broker::Dial(url);
    if (!conn) {
        std::cerr << "dial: " << conn.error().text() << "\n";
        return 1;
    }
    broker::Serve(
        *conn, queue,
        [&](const std::string& body) {
            {
                std::ofstream out(effects, std::ios::app);
                out << body << "\n";
            }
            return broker::Reply{"done-" + std::to_string(linesIn(effects)), std::nullopt, true};
        },
        record);
    return 0;
}
