#pragma once

#include <amqp.h>

#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "broker/amqp_dial.h"
#include "broker/amqp_error.h"
#include "broker/amqp_types.h"
#include "broker/close_notice.h"
#include "broker/delivery_stream.h"

// The inside of one broker connection: the rabbitmq-c state and the thread
// that alone touches it. Internal to the broker module.
namespace tavix::broker {

// Threading: `run` is the body of the connection's I/O thread. Every member
// named do* and every handler of incoming frames runs on that thread only;
// other threads reach them through `call` (wait for the result) or `post`
// (do not wait). The I/O thread never runs code of its callers' choosing
// beyond those operations and never waits for another thread.
class IoCore {
public:
    explicit IoCore(StatePtr state);
    ~IoCore();
    IoCore(const IoCore&) = delete;
    IoCore& operator=(const IoCore&) = delete;

    // The I/O thread's loop; returns once the connection is closed.
    void run();

    // Closes the connection in the orderly way if it is still open and makes
    // the I/O thread end. Does not wait.
    void requestStop();

    // Queues `op` for the I/O thread; false (and `op` dropped) once the
    // thread has ended.
    bool post(std::function<void()> op);

    // Runs `f` on the I/O thread and returns its result; the "not open"
    // error when the thread has already ended.
    template <typename F>
    auto call(F&& f) -> std::invoke_result_t<F&>
    {
        using R = std::invoke_result_t<F&>;
        std::promise<R> promise;
        std::future<R> future = promise.get_future();
        if (!post([&] { promise.set_value(f()); }))
            return base::fail(notOpenError());
        return future.get();
    }

    const std::shared_ptr<CloseNotice>& closeNotice() const { return notice_; }
    int heartbeatSeconds() const { return heartbeat_; }

    // Operations, on the I/O thread. A channel is named by its number and the
    // notice it was opened with, so that a number used again later never
    // reaches a newer channel.
    struct OpenedChannel {
        std::uint16_t id;
        std::shared_ptr<CloseNotice> notice;
    };
    base::Result<OpenedChannel> doOpenChannel();
    base::Status doCloseChannel(std::uint16_t id, const CloseNotice* notice);
    base::Status doCloseConnection();
    base::Result<QueueInfo> doQueueDeclare(std::uint16_t id, const CloseNotice* notice, const std::string& name,
                                           QueueFlags flags, const Table& args);
    base::Status doQos(std::uint16_t id, const CloseNotice* notice, std::uint16_t count, std::uint32_t size,
                       bool global);
    struct Subscription {
        std::shared_ptr<DeliveryBuffer> buffer;
        std::string consumerTag;
    };
    base::Result<Subscription> doConsume(std::uint16_t id, const CloseNotice* notice, const std::string& queue,
                                         const std::string& consumer, ConsumeFlags flags, const Table& args);
    base::Status doPublish(std::uint16_t id, const CloseNotice* notice, const std::string& exchange,
                           const std::string& routingKey, PublishFlags flags, const Publishing& message);
    base::Status doAck(std::uint16_t id, const CloseNotice* notice, std::uint64_t deliveryTag, bool multiple);

private:
    struct PendingDelivery {
        Delivery delivery;
        std::uint64_t bodySize = 0;
        bool haveHeader = false;
    };
    struct ChannelEntry {
        std::shared_ptr<CloseNotice> notice;
        std::map<std::string, std::shared_ptr<DeliveryBuffer>> consumers;
        std::optional<PendingDelivery> pending;
    };

    void runPostedOps();
    bool readFrames();
    void handleFrame(const amqp_frame_t& frame);
    void handleMethod(std::uint16_t channel, const amqp_method_t& method);
    void completeDelivery(std::uint16_t channel, ChannelEntry& entry);
    ChannelEntry* findChannel(std::uint16_t id, const CloseNotice* notice);

    // Ends one channel or the whole connection: consumers' streams end, close
    // notices get `error` (nothing for a close by the program).
    void channelGone(std::uint16_t id, std::optional<base::Error> error);
    void connectionGone(std::optional<base::Error> error);
    // A failed RPC or send: finishes the closing that the failure implies
    // (close-ok to the broker, channel or connection marked gone) and
    // returns the error to report.
    base::Error rpcFailed(std::uint16_t channel, const amqp_rpc_reply_t& reply);
    base::Error sendFailed(int status);

    StatePtr state_;
    int heartbeat_ = 0;
    int wakeFd_ = -1;
    bool open_ = true;  // I/O thread only
    std::shared_ptr<CloseNotice> notice_ = std::make_shared<CloseNotice>();
    std::map<std::uint16_t, ChannelEntry> channels_;  // I/O thread only
    std::uint16_t nextChannel_ = 1;                   // I/O thread only
    std::uint16_t channelMax_ = 0;

    std::mutex opsMutex_;
    std::deque<std::function<void()>> ops_;
    bool stopped_ = false;
    bool stopRequested_ = false;
    std::atomic<bool> opsWaiting_{false};  // ops_ is not empty
    bool delivered_ = false;               // I/O thread only: handed out a delivery
};

}  // namespace tavix::broker
