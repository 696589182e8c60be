// The requester of the fleet bench (bench/fleet/run): plays the cloud
// sending "version" requests to many boxes' queues and records what comes
// back, as JSON lines on standard output for the bench's driver.
//
//   fleet_probe ADDRESSES rtt N RATE          N requests, one at a time, each to
//                                             a random box, at most RATE per
//                                             second; prints the round-trip
//                                             percentiles
//   fleet_probe ADDRESSES answer SECONDS MS   connects (retrying every 100 ms),
//                                             then asks every box that has not
//                                             answered yet, every MS ms, until
//                                             all have or SECONDS have passed;
//                                             prints each box's first answer
//   fleet_probe ADDRESSES flow RATE SECONDS GRACE
//                                             RATE requests per second in all,
//                                             to the boxes in turn, for SECONDS,
//                                             then waits up to GRACE seconds for
//                                             the last replies; prints every
//                                             request sent, reply, return and
//                                             request the broker refused or
//                                             never confirmed
//
// ADDRESSES: "host:port[,host:port...]", tried in order (guest/guest, vhost
// "/"). The boxes' queue names come on standard input, one a line. Requests
// are published with the mandatory flag, so a request to a queue that does
// not exist (its node down) comes back as "returned" instead of vanishing;
// in "answer" mode each request expires after twice its interval, so
// requests to a box that is away do not pile up. Times are the wall clock in
// seconds, so the driver can set them against its own.
//
// Status 0 when done, 1 when the broker could not be reached or the probe's
// own connection failed, 2 on wrong arguments.

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

double wallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

amqp_bytes_t bytesOf(const std::string& text)
{
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string textOf(const amqp_bytes_t& bytes)
{
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// Queue names and correlation ids are plain ASCII here; quotes and
// backslashes are escaped all the same.
std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

void emit(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Address {
    std::string host;
    int port = 0;
};

std::vector<Address> parseAddresses(const std::string& text)
{
    std::vector<Address> addresses;
    std::istringstream parts(text);
    for (std::string part; std::getline(parts, part, ',');) {
        const std::size_t colon = part.rfind(':');
        if (colon == std::string::npos)
            return {};
        addresses.push_back({part.substr(0, colon), std::atoi(part.substr(colon + 1).c_str())});
    }
    return addresses;
}

// One connection with a channel, an exclusive reply queue and a consumer on
// it (no acknowledgements). Heartbeats are off: the probe reads all the time.
class Link {
public:
    ~Link()
    {
        if (state_ != nullptr) {
            amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
            amqp_destroy_connection(state_);
        }
    }

    // With `confirms`, the channel is in confirm mode: the broker acknowledges
    // (or refuses) every request it took responsibility for.
    bool open(const Address& address, bool confirms = false)
    {
        state_ = amqp_new_connection();
        amqp_socket_t* socket = amqp_tcp_socket_new(state_);
        timeval timeout{2, 0};
        if (socket == nullptr || amqp_socket_open_noblock(socket, address.host.c_str(), address.port, &timeout) != 0)
            return fail();
        if (amqp_login(state_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
            AMQP_RESPONSE_NORMAL)
            return fail();
        amqp_channel_open(state_, 1);
        if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL)
            return fail();
        amqp_queue_declare_ok_t* declared =
            amqp_queue_declare(state_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
        if (declared == nullptr || amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL)
            return fail();
        replyQueue_ = textOf(declared->queue);
        if (confirms) {
            amqp_confirm_select(state_, 1);
            if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL)
                return fail();
        }
        amqp_basic_consume(state_, 1, bytesOf(replyQueue_), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
        if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL)
            return fail();
        return true;
    }

    bool send(const std::string& queue, const std::string& correlationId, std::optional<int> expiryMs)
    {
        amqp_basic_properties_t properties{};
        properties._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
        properties.reply_to = bytesOf(replyQueue_);
        properties.correlation_id = bytesOf(correlationId);
        std::string expiration;
        if (expiryMs) {
            expiration = std::to_string(*expiryMs);
            properties._flags |= AMQP_BASIC_EXPIRATION_FLAG;
            properties.expiration = bytesOf(expiration);
        }
        return amqp_basic_publish(state_, 1, amqp_empty_bytes, bytesOf(queue), 1, 0, &properties,
                                  amqp_cstring_bytes("version")) == AMQP_STATUS_OK;
    }

    // What arrives within `wait`. A confirmation carries the publishing's
    // sequence number (from 1 on the channel) and whether it covers all
    // before it too.
    struct Event {
        enum class Kind { kNothing, kReply, kReturned, kConfirmed, kRefused, kFailed } kind = Kind::kNothing;
        std::string correlationId;
        std::string body;
        std::uint64_t sequence = 0;
        bool multiple = false;
    };

    Event next(std::chrono::milliseconds wait)
    {
        amqp_maybe_release_buffers(state_);
        timeval timeout{static_cast<long>(wait.count() / 1000), static_cast<long>((wait.count() % 1000) * 1000)};
        amqp_envelope_t envelope;
        amqp_rpc_reply_t reply = amqp_consume_message(state_, &envelope, &timeout, 0);
        if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
            Event event{Event::Kind::kReply, {}, textOf(envelope.message.body)};
            if (envelope.message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG)
                event.correlationId = textOf(envelope.message.properties.correlation_id);
            amqp_destroy_envelope(&envelope);
            return event;
        }
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT)
            return {};
        if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION || reply.library_error != AMQP_STATUS_UNEXPECTED_STATE)
            return {Event::Kind::kFailed, {}, {}};
        // A frame other than a delivery: a confirmation, a returned request,
        // or the end.
        amqp_frame_t frame;
        if (amqp_simple_wait_frame(state_, &frame) != AMQP_STATUS_OK || frame.frame_type != AMQP_FRAME_METHOD)
            return {Event::Kind::kFailed, {}, {}};
        if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
            const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
            return {Event::Kind::kConfirmed, {}, {}, ack->delivery_tag, ack->multiple != 0};
        }
        if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
            const auto* nack = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
            return {Event::Kind::kRefused, {}, {}, nack->delivery_tag, nack->multiple != 0};
        }
        if (frame.payload.method.id != AMQP_BASIC_RETURN_METHOD)
            return {Event::Kind::kFailed, {}, {}};
        amqp_message_t message;
        if (amqp_read_message(state_, frame.channel, &message, 0).reply_type != AMQP_RESPONSE_NORMAL)
            return {Event::Kind::kFailed, {}, {}};
        Event event{Event::Kind::kReturned, {}, {}};
        if (message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG)
            event.correlationId = textOf(message.properties.correlation_id);
        amqp_destroy_message(&message);
        return event;
    }

private:
    bool fail()
    {
        amqp_destroy_connection(state_);
        state_ = nullptr;
        return false;
    }

    amqp_connection_state_t state_ = nullptr;
    std::string replyQueue_;
};

// Tries the addresses in turn until one takes the probe, for up to `seconds`.
std::optional<Address> connect(Link& link, const std::vector<Address>& addresses, double seconds, bool confirms = false)
{
    const double deadline = wallNow() + seconds;
    do {
        for (const Address& address : addresses) {
            if (link.open(address, confirms)) {
                emit("{\"ev\":\"connected\",\"t\":" + std::to_string(wallNow()) +
                     ",\"addr\":" + jsonText(address.host + ":" + std::to_string(address.port)) + "}");
                return address;
            }
        }
        std::this_thread::sleep_for(100ms);
    } while (wallNow() < deadline);
    return std::nullopt;
}

int roundTrips(Link& link, const std::vector<std::string>& queues, int count, double rate)
{
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> pick(0, queues.size() - 1);
    std::vector<double> millis;
    int timeouts = 0;
    const auto spacing = std::chrono::duration<double>(1.0 / rate);
    auto nextSend = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(nextSend);
        nextSend += std::chrono::duration_cast<std::chrono::steady_clock::duration>(spacing);
        const std::string id = "rtt#" + std::to_string(i);
        const auto sent = std::chrono::steady_clock::now();
        if (!link.send(queues[pick(random)], id, std::nullopt))
            return 1;
        for (;;) {
            Link::Event event = link.next(5000ms);
            if (event.kind == Link::Event::Kind::kFailed)
                return 1;
            if (event.kind != Link::Event::Kind::kReply) {
                ++timeouts;
                break;
            }
            if (event.correlationId == id) {
                millis.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
                break;
            }
        }
    }
    std::sort(millis.begin(), millis.end());
    auto at = [&](double share) {
        if (millis.empty())
            return 0.0;
        const auto index = static_cast<std::size_t>(share * static_cast<double>(millis.size()));
        return millis[std::min(millis.size() - 1, index)];
    };
    emit("{\"ev\":\"rtt\",\"n\":" + std::to_string(millis.size()) + ",\"timeouts\":" + std::to_string(timeouts) +
         ",\"p50_ms\":" + std::to_string(at(0.5)) + ",\"p99_ms\":" + std::to_string(at(0.99)) +
         ",\"max_ms\":" + std::to_string(millis.empty() ? 0.0 : millis.back()) + "}");
    return 0;
}

int firstAnswers(Link& link, const std::vector<std::string>& queues, double seconds, int intervalMs)
{
    std::set<std::string> waiting(queues.begin(), queues.end());
    const double deadline = wallNow() + seconds;
    int round = 0;
    while (!waiting.empty() && wallNow() < deadline) {
        for (const std::string& queue : waiting)
            if (!link.send(queue, queue + "#" + std::to_string(round), 2 * intervalMs))
                return 1;
        ++round;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
        while (std::chrono::steady_clock::now() < until) {
            Link::Event event = link.next(20ms);
            if (event.kind == Link::Event::Kind::kFailed)
                return 1;
            if (event.kind != Link::Event::Kind::kReply)
                continue;
            const std::string queue = event.correlationId.substr(0, event.correlationId.rfind('#'));
            if (waiting.erase(queue) == 1)
                emit("{\"ev\":\"answered\",\"q\":" + jsonText(queue) + ",\"t\":" + std::to_string(wallNow()) + "}");
        }
    }
    std::string left;
    for (const std::string& queue : waiting)
        left += (left.empty() ? "" : ",") + jsonText(queue);
    emit("{\"ev\":\"done\",\"t\":" + std::to_string(wallNow()) + ",\"unanswered\":[" + left + "]}");
    return 0;
}

// Requests go out with publisher confirms, so a request the broker took
// responsibility for (confirmed) and that is never answered counts as lost,
// apart from one the broker refused or never confirmed.
int steadyFlow(Link& link, const std::vector<std::string>& queues, double rate, double seconds, double grace)
{
    const double start = wallNow();
    std::size_t sent = 0;
    std::size_t answered = 0;
    std::size_t returned = 0;
    std::map<std::uint64_t, std::string> unconfirmed;  // sequence number -> request id
    const auto settle = [&](const Link::Event& event, const char* kind) {
        auto end = event.multiple ? unconfirmed.upper_bound(event.sequence) : unconfirmed.find(event.sequence);
        auto begin = event.multiple ? unconfirmed.begin() : end;
        if (!event.multiple && end != unconfirmed.end())
            ++end;
        for (auto it = begin; it != end; it = unconfirmed.erase(it))
            if (kind != nullptr)
                emit(std::string("{\"ev\":\"") + kind + "\",\"id\":" + jsonText(it->second) +
                     ",\"t\":" + std::to_string(wallNow()) + "}");
    };
    const auto report = [&](const Link::Event& event) {
        switch (event.kind) {
        case Link::Event::Kind::kConfirmed:
            settle(event, nullptr);
            return;
        case Link::Event::Kind::kRefused:
            settle(event, "refused");
            return;
        default:
            break;
        }
        const char* kind = event.kind == Link::Event::Kind::kReply ? "reply" : "returned";
        (event.kind == Link::Event::Kind::kReply ? answered : returned) += 1;
        emit(std::string("{\"ev\":\"") + kind + "\",\"id\":" + jsonText(event.correlationId) +
             ",\"t\":" + std::to_string(wallNow()) + "}");
    };
    while (wallNow() < start + seconds) {
        const double due = start + static_cast<double>(sent) / rate;
        if (wallNow() >= due) {
            const std::string& queue = queues[sent % queues.size()];
            const std::string id = queue + "#" + std::to_string(sent / queues.size());
            if (!link.send(queue, id, std::nullopt))
                return 1;
            emit("{\"ev\":\"sent\",\"id\":" + jsonText(id) + ",\"t\":" + std::to_string(wallNow()) + "}");
            ++sent;
            unconfirmed.emplace(sent, id);
            continue;
        }
        const auto wait = std::chrono::milliseconds(std::clamp(static_cast<int>((due - wallNow()) * 1000), 1, 50));
        Link::Event event = link.next(wait);
        if (event.kind == Link::Event::Kind::kFailed)
            return 1;
        if (event.kind != Link::Event::Kind::kNothing)
            report(event);
    }
    const double end = wallNow() + grace;
    while ((answered + returned < sent || !unconfirmed.empty()) && wallNow() < end) {
        Link::Event event = link.next(100ms);
        if (event.kind == Link::Event::Kind::kFailed)
            return 1;
        if (event.kind != Link::Event::Kind::kNothing)
            report(event);
    }
    std::string left;
    for (const auto& [sequence, id] : unconfirmed)
        left += (left.empty() ? "" : ",") + jsonText(id);
    emit("{\"ev\":\"done\",\"t\":" + std::to_string(wallNow()) + ",\"sent\":" + std::to_string(sent) + ",\"replies\":" +
         std::to_string(answered) + ",\"returned\":" + std::to_string(returned) + ",\"unconfirmed\":[" + left + "]}");
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: fleet_probe HOST:PORT[,HOST:PORT...] rtt N RATE\n"
                         "       fleet_probe HOST:PORT[,HOST:PORT...] answer SECONDS INTERVAL_MS\n"
                         "       fleet_probe HOST:PORT[,HOST:PORT...] flow RATE SECONDS GRACE\n"
                         "(queue names on standard input, one a line)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const std::vector<Address> addresses = parseAddresses(argv[1]);
    const std::string mode = argv[2];
    std::vector<std::string> queues;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty())
            queues.push_back(line);
    if (addresses.empty() || queues.empty())
        return usage();

    Link link;
    if (mode == "rtt" && argc == 5) {
        if (!connect(link, addresses, 30))
            return 1;
        return roundTrips(link, queues, std::atoi(argv[3]), std::atof(argv[4]));
    }
    if (mode == "answer" && argc == 5) {
        if (!connect(link, addresses, std::atof(argv[3])))
            return 1;
        return firstAnswers(link, queues, std::atof(argv[3]), std::atoi(argv[4]));
    }
    if (mode == "flow" && argc == 6) {
        if (!connect(link, addresses, 30, true))
            return 1;
        return steadyFlow(link, queues, std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
    }
    return usage();
}
