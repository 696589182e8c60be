#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_role.h"
#include "base/unique_fd.h"
#include "broker/internal/amqp_dial.h"
#include "broker/internal/amqp_error.h"
#include "broker/internal/close_notice.h"
#include "broker/internal/delivery_stream.h"
#include "broker/types.h"

// The inside of one broker connection: the rabbitmq-c state and the thread
// that alone touches it. Internal to the broker module.
namespace tavix::broker::internal {

// Threading: `run` is the body of the connection's I/O thread (its loop in
// io_core.cpp, frame handling in io_frames.cpp, the operations in
// io_operations.cpp). Every member named do* and every handler of incoming
// frames runs on that thread only; other threads reach the do* operations
// through `call` (wait for the result) or `post` (do not wait). The I/O
// thread never runs code of its callers' choosing beyond those operations
// and never waits for another thread.
//
// The rule is a capability that the lock rules check: the state that
// only the I/O thread touches is GUARDED_BY(ioThread_), the handlers that
// touch it REQUIRES(ioThread_), and the entry points (run, the do*
// operations, the operations posted by requestStop) assert that they are on
// the I/O thread, which debug builds check at run time.
//
// Bounded waits: rabbitmq-c writes without a time-out and waits for RPC
// answers without one, so a broker that stops reading (or answering) would
// hold the I/O thread for good. A watchdog thread therefore watches every
// stretch the I/O thread spends inside rabbitmq-c (other than its own poll):
// one that lasts longer than the dead time (twice the heartbeat) shuts the
// socket down, which makes the call fail, and the connection counts as lost
// with the reason "broker stopped reading ...".
class IoCore {
public:
    IoCore(StatePtr state, const ConnectionOptions& options);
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
    bool post(std::function<void()> op) EXCLUDES(opsMutex_);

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

    // True on the I/O thread (once `run` has begun): rabbitmq-c's state must
    // never be touched from anywhere else.
    bool onIoThread() const { return ioThread_.onThread(); }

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
        std::uint64_t received = 0;
        bool haveHeader = false;
        bool refused = false;  // over the size limit: its body is skipped
    };
    struct Consumer {
        std::shared_ptr<DeliveryBuffer> buffer;
        bool autoAck = false;
    };
    struct ChannelEntry {
        std::shared_ptr<CloseNotice> notice;
        std::map<std::string, Consumer> consumers;
        std::optional<PendingDelivery> pending;
    };

    // Marks the I/O thread as inside rabbitmq-c for the watchdog.
    class Busy {
    public:
        explicit Busy(IoCore& core);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        IoCore& core_;
    };
    void watch() EXCLUDES(watchMutex_);
    void refuseDelivery(std::uint16_t channel, ChannelEntry& entry) REQUIRES(ioThread_);

    void runPostedOps() REQUIRES(ioThread_) EXCLUDES(opsMutex_);
    bool readFrames() REQUIRES(ioThread_);
    void handleFrame(const amqp_frame_t& frame) REQUIRES(ioThread_);
    void handleMethod(std::uint16_t channel, const amqp_method_t& method) REQUIRES(ioThread_);
    void completeDelivery(std::uint16_t channel, ChannelEntry& entry) REQUIRES(ioThread_);
    ChannelEntry* findChannel(std::uint16_t id, const CloseNotice* notice) REQUIRES(ioThread_);

    // Ends one channel or the whole connection: consumers' streams end, close
    // notices get `error` (nothing for a close by the program).
    void channelGone(std::uint16_t id, std::optional<base::Error> error) REQUIRES(ioThread_);
    void connectionGone(std::optional<base::Error> error) REQUIRES(ioThread_);
    // A failed RPC or send: finishes the closing that the failure implies
    // (close-ok to the broker, channel or connection marked gone) and
    // returns the error to report.
    base::Error rpcFailed(std::uint16_t channel, const amqp_rpc_reply_t& reply) REQUIRES(ioThread_);
    base::Error sendFailed(int status) REQUIRES(ioThread_);

    base::ThreadRole ioThread_;
    // Set up by the constructor, then the I/O thread's alone.
    StatePtr state_ GUARDED_BY(ioThread_);
    int heartbeat_ = 0;
    std::size_t maxBodySize_;
    std::chrono::steady_clock::duration deadTime_;
    int socketFd_ = -1;  // owned by state_
    base::UniqueFd wakeFd_;
    bool open_ GUARDED_BY(ioThread_) = true;
    std::shared_ptr<CloseNotice> notice_ = std::make_shared<CloseNotice>();
    std::map<std::uint16_t, ChannelEntry> channels_ GUARDED_BY(ioThread_);
    // Numbers of channels that ended since rabbitmq-c's frame queue was last
    // empty: frames queued for the old channel could still be there, so the
    // number is not given out again until the queue has drained.
    std::set<std::uint16_t> heldBack_ GUARDED_BY(ioThread_);
    std::uint16_t channelMax_ GUARDED_BY(ioThread_) = 0;

    base::Mutex opsMutex_;
    std::deque<std::function<void()>> ops_ GUARDED_BY(opsMutex_);
    bool stopped_ GUARDED_BY(opsMutex_) = false;
    bool stopRequested_ GUARDED_BY(ioThread_) = false;
    std::atomic<bool> opsWaiting_{false};           // ops_ is not empty
    std::atomic<bool> polling_{false};              // the I/O thread is in (or about to enter) poll
    bool delivered_ GUARDED_BY(ioThread_) = false;  // handed out a delivery

    // Watchdog: when the I/O thread entered rabbitmq-c (steady clock ticks),
    // 0 while it is outside.
    std::atomic<std::chrono::steady_clock::rep> busySince_{0};
    std::atomic<bool> stalled_{false};
    base::Mutex watchMutex_;
    base::ConditionVariable watchWake_;
    bool watchStop_ GUARDED_BY(watchMutex_) = false;
    std::thread watchdog_;
};

}  // namespace tavix::broker::internal
