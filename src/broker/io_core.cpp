/*
 * Drives one AMQP connection from the thread that calls run(), which alternates between posted
 * operations and incoming frames and sleeps in poll when there is neither. Other threads hand in
 * work through post(); the operations talk to the broker through rabbitmq-c and look up their
 * channel first. Incoming frames are assembled into deliveries per channel and pushed into the
 * buffer of the matching consumer. A second thread, watch(), shuts the socket down when one
 * stretch of work takes too long. Loss of the connection ends in connectionGone(), after which
 * run() finishes the remaining operations, joins the watchdog and frees the connection state.
 */
#include "broker/io_core.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/log.h"
#include "broker/amqp_codec.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

namespace tavix::broker {
namespace {

// The I/O thread wakes at least this often to keep heartbeats flowing and to
// notice a silent peer; far below the 10 s heartbeat.
constexpr int kPollTimeoutMs = 500;
// Frames handled in one go before posted operations get their turn.
constexpr int kFramesPerRound = 64;

// Statuses that leave the connection usable: the request itself was bad.
bool isLocalFailure(int status)
{
    return status == AMQP_STATUS_INVALID_PARAMETER || status == AMQP_STATUS_TABLE_TOO_BIG ||
           status == AMQP_STATUS_BAD_URL;
}

}  // namespace

// The initializers read from state_, not from the parameter, which has been moved from by then;
// state_ must therefore stay declared ahead of the members that use it.
IoCore::IoCore(StatePtr state, const ConnectionOptions& options)
    : state_(std::move(state)),
      heartbeat_(amqp_get_heartbeat(state_.get())),
      maxBodySize_(options.maxBodySize),
      socketFd_(amqp_get_sockfd(state_.get())),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    const int channelMax = amqp_get_channel_max(state_.get());
    // Zero means that no limit was agreed, so it becomes the largest channel number: 2047 stays
    // 2047, while 0 gives 65535.
    channelMax_ = static_cast<std::uint16_t>(channelMax > 0 && channelMax < 65535 ? channelMax : 65535);
    // Without heartbeats (the broker refused them) the proposed interval
    // still bounds a stalled send.
    std::chrono::seconds interval{heartbeat_};
    if (interval.count() <= 0)
        interval = options.heartbeat.count() > 0 ? options.heartbeat : kHeartbeat;
    // Two intervals without progress count as a stall: a heartbeat of 10 s gives 20 s.
    deadTime_ = 2 * interval;
}

IoCore::~IoCore() = default;

IoCore::Busy::Busy(IoCore& core) : core_(core)
{
    // Relaxed order is enough because the watchdog reads this number on its own and draws no
    // conclusion from it about other data.
    core_.busySince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

IoCore::Busy::~Busy()
{
    // Zero stands for idle, so time spent in poll or lingering is not taken for a stall.
    core_.busySince_.store(0, std::memory_order_relaxed);
}

// Runs beside the I/O thread for its whole life. It only reads the time the
// I/O thread entered rabbitmq-c and, when that is too long ago, shuts the
// socket down; the descriptor stays open until the I/O thread has ended this
// thread.
void IoCore::watch()
{
    // Looks eight times per dead time, but not more often than every 100 ms: with 20 s the step is
    // 2.5 s, so a stall is noticed up to about 2.5 s late.
    const auto step = std::max<std::chrono::steady_clock::duration>(deadTime_ / 8, std::chrono::milliseconds(100));
    std::unique_lock lock(watchMutex_);
    while (!watchStop_) {
        if (watchWake_.wait_for(lock, step, [&] { return watchStop_; }))
            break;
        const auto since = busySince_.load(std::memory_order_relaxed);
        // After one shutdown there is nothing left to do except wait for the stop flag.
        if (since == 0 || stalled_.load())
            continue;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (std::chrono::steady_clock::duration(now - since) > deadTime_) {
            // Set before the shutdown, because the shutdown makes the blocked call on the I/O
            // thread fail, and connectionGone() must then find the flag to report a stall instead
            // of a plain socket error.
            stalled_.store(true);
            ::shutdown(socketFd_, SHUT_RDWR);
        }
    }
}

// Queues an operation for the I/O thread. False means that run() has ended and the operation will
// not be run, so a caller waiting for its result must check. An accepted operation may still run
// after the connection has closed, which is why the operations test open_ themselves.
bool IoCore::post(std::function<void()> op)
{
    bool first;
    {
        std::lock_guard lock(opsMutex_);
        if (stopped_)
            return false;
        first = ops_.empty();
        ops_.push_back(std::move(op));
    }
    // Only a thread asleep in poll needs the wake-up descriptor; one that is
    // busy or lingering sees opsWaiting_ before it sleeps (both flags are
    // sequentially consistent, so at least one side sees the other's store).
    // Later operations of the same batch ride on the first one's wake-up.
    opsWaiting_.store(true);
    if (first && polling_.load()) {
        // The write adds to the eventfd counter and makes it readable. It could fail for lack of
        // room only with the counter near its maximum, and then the descriptor is readable
        // already.
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
    }
    return true;
}

// The close is posted because the connection state belongs to the I/O thread. When post() refuses,
// run() has already ended and there is nothing to stop.
void IoCore::requestStop()
{
    (void)post([this] {
        if (open_)
            (void)doCloseConnection();
        stopRequested_ = true;
    });
}

void IoCore::runPostedOps()
{
    std::deque<std::function<void()>> ops;
    {
        std::lock_guard lock(opsMutex_);
        // Swapping the queue out lets the operations run without opsMutex_, so they may call
        // post() themselves; what they add waits for the next round.
        ops.swap(ops_);
        // Cleared under the same lock as the swap. If it were cleared after unlocking, a post() in
        // between could have its flag wiped, and its operation would lie unnoticed until poll
        // timed out. The opposite race, a flag set for an operation already taken, costs one empty
        // round.
        opsWaiting_.store(false, std::memory_order_relaxed);
    }
    for (auto& op : ops) {
        // One Busy per operation restarts the clock, so a long batch of quick operations does not
        // look like a stall.
        Busy busy(*this);
        op();
    }
}

void IoCore::run()
{
    // connectionGone() clears open_, so the loop below is skipped and the shutdown steps after it
    // still run, without a watchdog to join.
    if (!wakeFd_.isValid())
        connectionGone(base::Error{"cannot create the wake-up descriptor", errno});
    else
        watchdog_ = std::thread([this] { watch(); });
    while (open_ && !stopRequested_) {
        runPostedOps();
        // An operation may just have closed the connection, and frames must not be read from it
        // then.
        if (!open_ || stopRequested_)
            break;
        bool drained;
        {
            Busy busy(*this);
            drained = readFrames();
        }
        if (!drained)
            continue;  // more frames are waiting
        if (!open_)
            break;
        // Data that rabbitmq-c has already taken off the socket does not make the descriptor
        // readable, so poll would sleep although there is work.
        if (amqp_frames_enqueued(state_.get()) || amqp_data_in_buffer(state_.get()))
            continue;
        if (delivered_) {
            // A handler's reply usually follows a delivery within
            // microseconds: linger briefly (yielding the processor) before
            // sleeping in poll, which spares the reply a wake-up.
            delivered_ = false;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
            while (!opsWaiting_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            if (opsWaiting_.load(std::memory_order_acquire))
                continue;
        }

        // Announced before opsWaiting_ is checked, and the order matters. The other way round, a
        // post() between the two steps would see polling_ false and skip the wake-up, and its
        // operation would wait up to 500 ms.
        polling_.store(true);
        if (opsWaiting_.load()) {
            polling_.store(false);
            continue;
        }
        pollfd fds[2] = {{wakeFd_.get(), POLLIN, 0}, {socketFd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, kPollTimeoutMs);
        polling_.store(false);
        // An interrupted poll counts as a time-out and just starts the next round.
        if (ready < 0 && errno != EINTR) {
            connectionGone(base::Error{"poll failed", errno});
            break;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            // One read sets the counter back to zero however many writes came in; without it poll
            // would return at once from then on.
            [[maybe_unused]] ssize_t got = ::read(wakeFd_.get(), &count, sizeof count);
        }
        // Readable socket or time-out: readFrames, at the top of the loop,
        // also sends due heartbeats and notices missed ones.
    }

    // Closed: whatever was posted meanwhile, and is posted from now on, fails
    // with "not open".
    std::deque<std::function<void()>> late;
    {
        // Setting stopped_ and taking the queue under one lock leaves no gap: an operation is
        // either in late or refused by post().
        std::lock_guard lock(opsMutex_);
        stopped_ = true;
        late.swap(ops_);
    }
    for (auto& op : late)
        op();
    // No thread was started if the wake-up descriptor could not be created.
    if (watchdog_.joinable()) {
        {
            // The lock keeps the flag from changing between the watchdog's test and its wait,
            // where the notification would be lost and the join delayed by up to one step.
            std::lock_guard lock(watchMutex_);
            watchStop_ = true;
        }
        watchWake_.notify_all();
        watchdog_.join();
    }
    // Comes after the join, because the watchdog may use socketFd_ until it ends, and a descriptor
    // number that was closed can be handed out again for something else.
    state_.reset();
}

// Reads every frame available without waiting; false when it stopped early
// because more are waiting. rabbitmq-c sends due heartbeats and detects the
// broker's missed heartbeats inside this wait (a zero time-out would skip that
// check, so the wait is one microsecond).
bool IoCore::readFrames()
{
    // Stops after 64 frames even if the last one emptied the connection; the next round then finds
    // nothing and returns true.
    for (int handled = 0; handled < kFramesPerRound; ++handled) {
        amqp_frame_t frame;
        timeval tick{0, 1};
        int status = amqp_simple_wait_frame_noblock(state_.get(), &frame, &tick);
        if (status == AMQP_STATUS_TIMEOUT) {
            // Frame contents live in memory pools of rabbitmq-c. Here no frame is in use, so the
            // pools can be given back.
            amqp_maybe_release_buffers(state_.get());
            return true;
        }
        // The result is true on failure as well, since there is nothing more to read; run() learns
        // of the loss from open_.
        if (status != AMQP_STATUS_OK) {
            connectionGone(statusError(status));
            return true;
        }
        handleFrame(frame);
        if (!open_)
            return true;
    }
    return false;
}

// Finds a channel by number and by notice. Numbers are used again, so the notice pointer tells the
// generations apart: when channel 5 was closed and a new channel got number 5, a request with the
// old notice finds nothing and is answered with "not open". The pointer returned dies with the
// entry, so it must not be used after channelGone().
IoCore::ChannelEntry* IoCore::findChannel(std::uint16_t id, const CloseNotice* notice)
{
    if (!open_)
        return nullptr;
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.notice.get() != notice)
        return nullptr;
    return &it->second;
}

// A message arrives as a deliver method, a header and then body fragments. The unfinished message
// is kept in the channel's entry, so messages on different channels may interleave.
void IoCore::handleFrame(const amqp_frame_t& frame)
{
    const std::uint16_t channel = frame.channel;
    if (frame.frame_type == AMQP_FRAME_METHOD) {
        handleMethod(channel, frame.payload.method);
        return;
    }
    auto it = channels_.find(channel);
    if (it == channels_.end() || !it->second.pending)
        return;  // content for a channel that is gone
    ChannelEntry& entry = it->second;
    PendingDelivery& pending = *entry.pending;
    if (frame.frame_type == AMQP_FRAME_HEADER) {
        const auto* props = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
        Properties properties = propertiesOf(*props);
        pending.delivery.contentType = std::move(properties.contentType);
        pending.delivery.correlationId = std::move(properties.correlationId);
        pending.delivery.replyTo = std::move(properties.replyTo);
        pending.delivery.messageId = std::move(properties.messageId);
        pending.bodySize = frame.payload.properties.body_size;
        pending.haveHeader = true;
        // The announced size is the broker's word only: nothing is set
        // aside for a body over the limit, and its fragments are skipped.
        if (pending.bodySize > maxBodySize_)
            pending.refused = true;
        else
            pending.delivery.body.reserve(static_cast<std::size_t>(pending.bodySize));
    } else if (frame.frame_type == AMQP_FRAME_BODY && pending.haveHeader) {
        const amqp_bytes_t& fragment = frame.payload.body_fragment;
        // Skipped fragments are counted too, because the count is what shows where a refused
        // message ends.
        pending.received += fragment.len;
        if (!pending.refused)
            pending.delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    } else {
        return;
    }
    // Tested after the header as well as after each fragment, because an empty message has no body
    // frame: 0 >= 0 completes it at once. A body of 10 bytes sent as 6 and 4 completes on the
    // second fragment.
    if (pending.haveHeader && pending.received >= pending.bodySize) {
        if (pending.refused)
            refuseDelivery(channel, entry);
        else
            completeDelivery(channel, entry);
    }
}

void IoCore::refuseDelivery(std::uint16_t channel, ChannelEntry& entry)
{
    // Moved into a local first: a failed reject below can end the connection and erase the entry,
    // so entry must not be touched after that.
    const PendingDelivery pending = std::move(*entry.pending);
    entry.pending.reset();
    base::log::printf("Refused a message of %llu bytes from queue %s: larger than %zu bytes",
                      static_cast<unsigned long long>(pending.bodySize), pending.delivery.routingKey.c_str(),
                      maxBodySize_);
    auto consumer = entry.consumers.find(pending.delivery.consumerTag);
    if (consumer == entry.consumers.end() || consumer->second.autoAck)
        return;  // nothing to settle
    // The last argument, 0, tells the broker not to requeue; otherwise it would deliver the same
    // oversized message again.
    if (int status = amqp_basic_reject(state_.get(), channel, pending.delivery.deliveryTag, 0);
        status != AMQP_STATUS_OK)
        (void)sendFailed(status);
}

void IoCore::completeDelivery(std::uint16_t, ChannelEntry& entry)
{
    Delivery delivery = std::move(entry.pending->delivery);
    entry.pending.reset();
    auto consumer = entry.consumers.find(delivery.consumerTag);
    if (consumer != entry.consumers.end())
        consumer->second.buffer->push(std::move(delivery));
    // Lets run() linger for a quick reply before it sleeps.
    delivered_ = true;
}

// Handles methods that arrive outside a request. Replies to requests are read inside the
// rabbitmq-c calls that wait for them and do not come through here.
void IoCore::handleMethod(std::uint16_t channel, const amqp_method_t& method)
{
    switch (method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
        base::Error error = exceptionError(close->reply_code, textOf(close->reply_text));
        // Close-ok goes out on channel 0, which carries the connection's own methods. A failed
        // send makes no difference, as the connection is given up either way.
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(state_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        connectionGone(std::move(error));
        return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        base::Error error = exceptionError(close->reply_code, textOf(close->reply_text));
        // The broker keeps the channel number reserved until it gets close-ok, so the entry is
        // removed only once that has been sent.
        amqp_channel_close_ok_t ok{};
        if (int status = amqp_send_method(state_.get(), channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            status != AMQP_STATUS_OK) {
            (void)sendFailed(status);
            return;
        }
        channelGone(channel, std::move(error));
        return;
    }
    case AMQP_BASIC_DELIVER_METHOD: {
        auto it = channels_.find(channel);
        if (it == channels_.end())
            return;
        const auto* deliver = static_cast<const amqp_basic_deliver_t*>(method.decoded);
        // Holds just the envelope for now; handleFrame() adds the properties and the body from the
        // frames that follow on this channel.
        PendingDelivery pending;
        pending.delivery.consumerTag = textOf(deliver->consumer_tag);
        pending.delivery.deliveryTag = deliver->delivery_tag;
        pending.delivery.redelivered = deliver->redelivered != 0;
        pending.delivery.exchange = textOf(deliver->exchange);
        pending.delivery.routingKey = textOf(deliver->routing_key);
        it->second.pending = std::move(pending);
        return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
        // The broker cancelled a consumer (its queue went away, for example):
        // that subscription's stream ends; the channel stays open.
        const auto* cancel = static_cast<const amqp_basic_cancel_t*>(method.decoded);
        auto it = channels_.find(channel);
        if (it != channels_.end()) {
            auto consumer = it->second.consumers.find(textOf(cancel->consumer_tag));
            if (consumer != it->second.consumers.end()) {
                consumer->second.buffer->end();
                it->second.consumers.erase(consumer);
            }
        }
        // The broker expects an answer even when the consumer is not known here, unless it set
        // nowait.
        if (!cancel->nowait) {
            amqp_basic_cancel_ok_t ok{};
            ok.consumer_tag = cancel->consumer_tag;
            if (int status = amqp_send_method(state_.get(), channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
                status != AMQP_STATUS_OK)
                (void)sendFailed(status);
        }
        return;
    }
    default:
        return;  // connection.blocked, basic.return, ...: nothing to do here
    }
}

// Ends one channel: its streams first, then its notice, then the entry. No error means that the
// program asked for the close. An unknown number is ignored, which rpcFailed() relies on when the
// broker refuses to open a channel that has no entry yet.
void IoCore::channelGone(std::uint16_t id, std::optional<base::Error> error)
{
    auto it = channels_.find(id);
    if (it == channels_.end())
        return;
    for (auto& [tag, consumer] : it->second.consumers)
        consumer.buffer->end();
    it->second.notice->finish(std::move(error));
    channels_.erase(it);
}

void IoCore::connectionGone(std::optional<base::Error> error)
{
    // After the watchdog's shutdown the error passed in merely describes the broken socket, so the
    // stall takes its place, even where the caller passed none.
    if (stalled_.load()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadTime_).count();
        error = base::Error{"broker stopped reading or answering: no progress for " + std::to_string(seconds) + " s",
                            0};
    }
    open_ = false;
    // channelGone() erases the entry, so the loop takes the first one afresh instead of holding an
    // iterator. The error is copied for each channel and moved only at the end.
    while (!channels_.empty())
        channelGone(channels_.begin()->first, error);
    notice_->finish(std::move(error));
}

// Cleans up after a request that failed and returns its error. A channel exception ends that one
// channel; a connection exception, a library error or a missing reply ends the whole connection,
// since request and answer can no longer be matched. Channel entries may be gone afterwards, so
// callers return at once.
base::Error IoCore::rpcFailed(std::uint16_t channel, const amqp_rpc_reply_t& reply)
{
    base::Error error = replyError(reply);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_channel_close_ok_t ok{};
        if (int status = amqp_send_method(state_.get(), channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            status != AMQP_STATUS_OK) {
            (void)sendFailed(status);
            return error;
        }
        channelGone(channel, error);
        return error;
    }
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(state_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
    connectionGone(error);
    return error;
}

// Turns a failed send into an error for the caller. An oversized table, for example, leaves the
// connection open, while a socket error ends it together with its channels.
base::Error IoCore::sendFailed(int status)
{
    base::Error error = statusError(status);
    if (!isLocalFailure(status))
        connectionGone(error);
    return error;
}

base::Result<IoCore::OpenedChannel> IoCore::doOpenChannel()
{
    if (!open_)
        return base::fail(notOpenError());
    // Besides reporting the limit, this test guarantees that the search below ends: with fewer
    // entries than numbers, one of 1 to channelMax_ is free.
    if (channels_.size() >= channelMax_)
        return base::fail(exceptionError(kChannelError, "no free channel number"));
    // Numbers go round instead of being reused at once, so frames still
    // queued for a channel just closed can never reach a new one.
    std::uint16_t id = nextChannel_;
    while (channels_.contains(id))
        id = static_cast<std::uint16_t>(id >= channelMax_ ? 1 : id + 1);
    nextChannel_ = static_cast<std::uint16_t>(id >= channelMax_ ? 1 : id + 1);

    amqp_channel_open(state_.get(), id);
    // Reports on the latest request, so it must be read before another one is made.
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_.get());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        // A refusal closes the channel; it has no entry yet.
        return base::fail(rpcFailed(id, reply));
    }
    ChannelEntry& entry = channels_[id];
    // Besides reporting the close, the notice identifies this use of the number to findChannel().
    entry.notice = std::make_shared<CloseNotice>();
    return OpenedChannel{id, entry.notice};
}

base::Status IoCore::doCloseChannel(std::uint16_t id, const CloseNotice* notice)
{
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    amqp_rpc_reply_t reply = amqp_channel_close(state_.get(), id, AMQP_REPLY_SUCCESS);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
        channelGone(id, std::nullopt);
        return {};
    }
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        // The broker closed it at the same moment; the program's close wins.
        amqp_channel_close_ok_t ok{};
        if (int status = amqp_send_method(state_.get(), id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            status != AMQP_STATUS_OK)
            return base::fail(sendFailed(status));
        channelGone(id, std::nullopt);
        // The caller still gets the broker's error, although the notice was finished without one.
        return base::fail(replyError(reply));
    }
    return base::fail(rpcFailed(id, reply));
}

base::Status IoCore::doCloseConnection()
{
    if (!open_)
        return base::fail(notOpenError());
    amqp_rpc_reply_t reply = amqp_connection_close(state_.get(), AMQP_REPLY_SUCCESS);
    // Done whatever the reply was, since the connection cannot be used after a close attempt. A
    // failure goes to the caller, not to the notices.
    connectionGone(std::nullopt);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(replyError(reply));
    return {};
}

base::Result<QueueInfo> IoCore::doQueueDeclare(std::uint16_t id, const CloseNotice* notice, const std::string& name,
                                               QueueFlags flags, const Table& args)
{
    const amqp_boolean_t passive = flags.has(QueueFlag::kPassive);
    const amqp_boolean_t durable = flags.has(QueueFlag::kDurable);
    const amqp_boolean_t autoDelete = flags.has(QueueFlag::kAutoDelete);
    const amqp_boolean_t exclusive = flags.has(QueueFlag::kExclusive);
    const bool noWait = flags.has(QueueFlag::kNoWait);
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    TableView table(args);
    // The library's declare call waits for declare-ok, so the method is sent by hand here. The
    // returned counts are zeros, not facts, and a refusal by the broker shows up later as a
    // channel close in handleMethod().
    if (noWait) {
        amqp_queue_declare_t request{};
        request.queue = bytesOf(name);
        request.passive = passive;
        request.durable = durable;
        request.exclusive = exclusive;
        request.auto_delete = autoDelete;
        request.nowait = 1;
        request.arguments = table.get();
        if (int status = amqp_send_method(state_.get(), id, AMQP_QUEUE_DECLARE_METHOD, &request);
            status != AMQP_STATUS_OK)
            return base::fail(sendFailed(status));
        return QueueInfo{name, 0, 0};
    }
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(state_.get(), id, bytesOf(name), passive, durable, exclusive,
                                                     autoDelete, table.get());
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_.get());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL || ok == nullptr)
        return base::fail(rpcFailed(id, reply));
    // The name comes from the reply because the broker picks one when the request leaves it open.
    return QueueInfo{textOf(ok->queue), ok->message_count, ok->consumer_count};
}

base::Status IoCore::doQos(std::uint16_t id, const CloseNotice* notice, std::uint16_t count, std::uint32_t size,
                           bool global)
{
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    // rabbitmq-c takes the size before the count, the reverse of this method's parameters.
    amqp_basic_qos(state_.get(), id, size, count, global);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_.get());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(rpcFailed(id, reply));
    return {};
}

base::Result<IoCore::Subscription> IoCore::doConsume(std::uint16_t id, const CloseNotice* notice,
                                                     const std::string& queue, const std::string& consumer,
                                                     ConsumeFlags flags, const Table& args)
{
    const amqp_boolean_t autoAck = flags.has(ConsumeFlag::kAutoAck);
    const amqp_boolean_t exclusive = flags.has(ConsumeFlag::kExclusive);
    const amqp_boolean_t noLocal = flags.has(ConsumeFlag::kNoLocal);
    const bool noWait = flags.has(ConsumeFlag::kNoWait);
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    TableView table(args);
    std::string tag = consumer;
    if (noWait) {
        // Without consume-ok nobody would learn a tag chosen by the broker, and deliveries could
        // not be matched to their buffer.
        if (tag.empty())
            return base::fail(base::Error{"a consumer without waiting needs a consumer tag", 0});
        amqp_basic_consume_t request{};
        request.queue = bytesOf(queue);
        request.consumer_tag = bytesOf(tag);
        request.no_local = noLocal;
        request.no_ack = autoAck;
        request.exclusive = exclusive;
        request.nowait = 1;
        request.arguments = table.get();
        if (int status = amqp_send_method(state_.get(), id, AMQP_BASIC_CONSUME_METHOD, &request);
            status != AMQP_STATUS_OK)
            return base::fail(sendFailed(status));
    } else {
        amqp_basic_consume_ok_t* ok = amqp_basic_consume(state_.get(), id, bytesOf(queue), bytesOf(tag), noLocal,
                                                         autoAck, exclusive, table.get());
        amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_.get());
        if (reply.reply_type != AMQP_RESPONSE_NORMAL || ok == nullptr)
            return base::fail(rpcFailed(id, reply));
        tag = textOf(ok->consumer_tag);
    }
    // Deliveries that arrived during the RPC are still queued inside
    // rabbitmq-c, so registering now loses none.
    auto buffer = std::make_shared<DeliveryBuffer>();
    // The buffer is shared: completeDelivery() pushes into it, and the subscription returned below
    // holds the same one. The tag must be the one the broker puts in its deliver methods, hence
    // the value from consume-ok above.
    channels_[id].consumers[tag] = Consumer{buffer, autoAck != 0};
    return Subscription{std::move(buffer), std::move(tag)};
}

base::Status IoCore::doPublish(std::uint16_t id, const CloseNotice* notice, const std::string& exchange,
                               const std::string& routingKey, PublishFlags flags, const Publishing& message)
{
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    const Properties properties = message.properties();
    PropertiesView props(properties);
    int status = amqp_basic_publish(state_.get(), id, bytesOf(exchange), bytesOf(routingKey),
                                    flags.has(PublishFlag::kMandatory), flags.has(PublishFlag::kImmediate),
                                    &props.get(), bytesOf(message.body));
    // Success means that the message was sent, not that the broker accepted it. Publishing to an
    // unknown exchange, for instance, comes back later as a channel close.
    if (status != AMQP_STATUS_OK)
        return base::fail(sendFailed(status));
    return {};
}

// Delivery tags count per channel, so the notice check matters here: an acknowledgement from a
// closed channel could otherwise settle another message on a new channel with the same number. The
// broker sends no reply, and an unknown tag leads to a channel close later.
base::Status IoCore::doAck(std::uint16_t id, const CloseNotice* notice, std::uint64_t deliveryTag, bool multiple)
{
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    if (int status = amqp_basic_ack(state_.get(), id, deliveryTag, multiple); status != AMQP_STATUS_OK)
        return base::fail(sendFailed(status));
    return {};
}

}  // namespace tavix::broker
