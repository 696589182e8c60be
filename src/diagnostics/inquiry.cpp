#include "diagnostics/inquiry.h"

#include <amqp.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <random>
#include <set>

#include "broker/internal/amqp_dial.h"
#include "broker/internal/amqp_error.h"
#include "broker/settings.h"
#include "diagnostics/document.h"

namespace tavix::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;
constexpr amqp_channel_t kChannel = 1;

std::string textOf(amqp_bytes_t bytes)
{
    return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t bytesOf(const std::string& text)
{
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

timeval until(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() < 0)
        left = std::chrono::microseconds(0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    return tv;
}

std::chrono::milliseconds left(Clock::time_point deadline)
{
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(1));
}

std::optional<std::int64_t> number(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > INT32_MAX)
        return std::nullopt;
    return value;
}

base::Error runFailed(const std::string& what, const amqp_rpc_reply_t& reply)
{
    base::Error error = broker::internal::replyError(reply);
    error.message = what + ": " + error.message;
    return error;
}

// A fresh prefix for this run's correlation ids, so that a late reply to an
// earlier run is never taken for one of this run.
std::string runPrefix()
{
    std::random_device random;
    char text[32];
    std::snprintf(text, sizeof text, "diag-%08x%08x-", random(), random());
    return text;
}

// Owners of what rabbitmq-c filled in (only then).
struct EnvelopeGuard {
    amqp_envelope_t* envelope;
    ~EnvelopeGuard() { amqp_destroy_envelope(envelope); }
};
struct MessageGuard {
    amqp_message_t* message;
    ~MessageGuard() { amqp_destroy_message(message); }
};

}  // namespace

base::Result<std::vector<std::int32_t>> parseBoxIds(const std::vector<std::string>& args, std::size_t limit)
{
    std::vector<std::int32_t> ids;
    std::set<std::int32_t> seen;
    for (const std::string& arg : args) {
        std::string_view rest = arg;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view part = rest.substr(0, comma);
            const std::size_t dash = part.find('-');
            auto first = number(part.substr(0, dash));
            auto last = dash == std::string_view::npos ? first : number(part.substr(dash + 1));
            if (!first || !last || *last < *first)
                return base::fail("not a box id or a range of them (17, 1-500): " + std::string(part));
            if (static_cast<std::uint64_t>(*last - *first) + ids.size() >= limit)
                return base::fail("more than " + std::to_string(limit) + " boxes asked for");
            for (std::int64_t id = *first; id <= *last; ++id) {
                if (seen.insert(static_cast<std::int32_t>(id)).second)
                    ids.push_back(static_cast<std::int32_t>(id));
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (ids.empty())
        return base::fail("no box id given");
    return ids;
}

base::Result<std::vector<BoxAnswer>> askBoxes(const Inquiry& inquiry)
{
    const Clock::time_point deadline = Clock::now() + inquiry.timeout;
    std::vector<BoxAnswer> answers;
    for (std::int32_t id : inquiry.boxIds) {
        BoxAnswer answer;
        answer.boxId = id;
        answers.push_back(std::move(answer));
    }

    broker::ConnectionOptions options;
    options.caFile = inquiry.caFile;
    options.heartbeat = std::chrono::seconds(0);  // this connection reads all the time and lives briefly
    options.dialTimeout = inquiry.timeout;
    base::Result<broker::internal::StatePtr> dialled = broker::internal::dialState(inquiry.brokerUrl, options);
    if (!dialled)
        return base::fail(std::move(dialled.error()));
    amqp_connection_state_t state = dialled->get();
    timeval rpcTimeout = until(deadline);
    amqp_set_rpc_timeout(state, &rpcTimeout);
    // Closed politely on every way out; the close gets a moment of its own.
    struct Goodbye {
        amqp_connection_state_t state;
        ~Goodbye()
        {
            timeval moment{1, 0};
            amqp_set_rpc_timeout(state, &moment);
            amqp_connection_close(state, AMQP_REPLY_SUCCESS);
        }
    } goodbye{state};

    amqp_channel_open(state, kChannel);
    if (amqp_rpc_reply_t reply = amqp_get_rpc_reply(state); reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(runFailed("opening a channel", reply));
    // The reply queue: named by the broker, this connection's alone, gone with it.
    amqp_queue_declare_ok_t* declared =
        amqp_queue_declare(state, kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (amqp_rpc_reply_t reply = amqp_get_rpc_reply(state);
        declared == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(runFailed("declaring the reply queue", reply));
    const std::string replyQueue = textOf(declared->queue);
    amqp_basic_consume(state, kChannel, bytesOf(replyQueue), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    if (amqp_rpc_reply_t reply = amqp_get_rpc_reply(state); reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(runFailed("consuming the reply queue", reply));

    // Every request at once; the replies come as the boxes answer.
    const std::string prefix = runPrefix();
    std::map<std::string, std::size_t> pending;
    std::vector<Clock::time_point> sentAt(answers.size());
    const std::string body(kRequest);
    const std::string contentType = "text/plain";
    for (std::size_t index = 0; index < answers.size(); ++index) {
        const std::string queue = std::to_string(answers[index].boxId) + "-main";
        const std::string correlationId = prefix + std::to_string(index);
        // The request expires with the run: a box that is away does not find
        // a pile of them when it comes back.
        const std::string expiration = std::to_string(left(deadline).count());
        amqp_basic_properties_t properties{};
        properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                            AMQP_BASIC_EXPIRATION_FLAG;
        properties.content_type = bytesOf(contentType);
        properties.reply_to = bytesOf(replyQueue);
        properties.correlation_id = bytesOf(correlationId);
        properties.expiration = bytesOf(expiration);
        sentAt[index] = Clock::now();
        const int published =
            amqp_basic_publish(state, kChannel, amqp_empty_bytes, bytesOf(queue), 1, 0, &properties, bytesOf(body));
        if (published != AMQP_STATUS_OK)
            return base::fail(broker::internal::statusError(published, "publishing to " + queue));
        pending.emplace(correlationId, index);
    }

    const auto settle = [&](const std::string& correlationId, BoxAnswer::Outcome outcome) -> BoxAnswer* {
        auto found = pending.find(correlationId);
        if (found == pending.end())
            return nullptr;  // not ours, or settled already
        BoxAnswer& answer = answers[found->second];
        answer.outcome = outcome;
        answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sentAt[found->second]);
        pending.erase(found);
        return &answer;
    };

    while (!pending.empty() && Clock::now() < deadline) {
        amqp_maybe_release_buffers(state);
        amqp_envelope_t envelope{};
        timeval wait = until(deadline);
        amqp_rpc_reply_t reply = amqp_consume_message(state, &envelope, &wait, 0);
        if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
            EnvelopeGuard owned{&envelope};
            const amqp_basic_properties_t& got = envelope.message.properties;
            if ((got._flags & AMQP_BASIC_CORRELATION_ID_FLAG) == 0)
                continue;
            if (BoxAnswer* answer = settle(textOf(got.correlation_id), BoxAnswer::Outcome::kAnswered)) {
                answer->body = textOf(envelope.message.body);
                if ((got._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) != 0)
                    answer->contentType = textOf(got.content_type);
            }
            continue;
        }
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT)
            break;
        if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION || reply.library_error != AMQP_STATUS_UNEXPECTED_STATE)
            return base::fail(runFailed("waiting for replies", reply));
        // Not a delivery: a request the broker returned, or a close.
        amqp_frame_t frame;
        timeval frameWait = until(deadline);
        const int status = amqp_simple_wait_frame_noblock(state, &frame, &frameWait);
        if (status == AMQP_STATUS_TIMEOUT)
            break;
        if (status != AMQP_STATUS_OK)
            return base::fail(broker::internal::statusError(status, "reading from the broker"));
        if (frame.frame_type != AMQP_FRAME_METHOD)
            continue;
        if (frame.payload.method.id == AMQP_BASIC_RETURN_METHOD) {
            amqp_message_t returned{};
            amqp_rpc_reply_t read = amqp_read_message(state, frame.channel, &returned, 0);
            if (read.reply_type != AMQP_RESPONSE_NORMAL)
                return base::fail(runFailed("reading a returned request", read));
            MessageGuard owned{&returned};
            const amqp_basic_properties_t& got = returned.properties;
            if ((got._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0)
                settle(textOf(got.correlation_id), BoxAnswer::Outcome::kNoQueue);
            continue;
        }
        if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
            frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)
            return base::fail("the broker closed the run's connection");
    }
    return answers;
}

}  // namespace tavix::diagnostics
