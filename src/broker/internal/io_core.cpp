#include "broker/internal/io_core.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/mutex.h"

// The I/O thread's loop: posted operations, frames, heartbeats, the wake-up
// descriptor, and the watchdog beside it.
namespace tavix::broker::internal {
namespace {

// The I/O thread wakes at least this often to keep heartbeats flowing and to
// notice a silent peer; far below the 10 s heartbeat.
constexpr int kPollTimeoutMs = 500;

}  // namespace

IoCore::IoCore(StatePtr state, const ConnectionOptions& options)
    : state_(std::move(state)),
      heartbeat_(amqp_get_heartbeat(state_.get())),
      maxBodySize_(options.maxBodySize),
      socketFd_(amqp_get_sockfd(state_.get())),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    const int channelMax = amqp_get_channel_max(state_.get());
    channelMax_ = static_cast<std::uint16_t>(channelMax > 0 && channelMax < 65535 ? channelMax : 65535);
    // Without heartbeats (the broker refused them) the proposed interval
    // still bounds a stalled send.
    std::chrono::seconds interval{heartbeat_};
    if (interval.count() <= 0)
        interval = options.heartbeat.count() > 0 ? options.heartbeat : kHeartbeat;
    deadTime_ = 2 * interval;
}

IoCore::~IoCore() = default;

IoCore::Busy::Busy(IoCore& core) : core_(core)
{
    core_.busySince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

IoCore::Busy::~Busy()
{
    core_.busySince_.store(0, std::memory_order_relaxed);
}

// Runs beside the I/O thread for its whole life. It only reads the time the
// I/O thread entered rabbitmq-c and, when that is too long ago, shuts the
// socket down; the descriptor stays open until the I/O thread has ended this
// thread.
void IoCore::watch()
{
    const auto step = std::max<std::chrono::steady_clock::duration>(deadTime_ / 8, std::chrono::milliseconds(100));
    base::MutexLock lock(watchMutex_);
    while (!watchStop_) {
        if (watchWake_.waitFor(lock, step, [&]() REQUIRES(watchMutex_) { return watchStop_; }))
            break;
        const auto since = busySince_.load(std::memory_order_relaxed);
        if (since == 0 || stalled_.load())
            continue;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (std::chrono::steady_clock::duration(now - since) > deadTime_) {
            stalled_.store(true);
            ::shutdown(socketFd_, SHUT_RDWR);
        }
    }
}

bool IoCore::post(std::function<void()> op)
{
    bool first;
    {
        base::MutexLock lock(opsMutex_);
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
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
    }
    return true;
}

void IoCore::requestStop()
{
    (void)post([this] {
        ioThread_.assertOnThread();
        if (open_)
            (void)doCloseConnection();
        stopRequested_ = true;
    });
}

void IoCore::runPostedOps()
{
    std::deque<std::function<void()>> ops;
    {
        base::MutexLock lock(opsMutex_);
        ops.swap(ops_);
        opsWaiting_.store(false, std::memory_order_relaxed);
    }
    for (auto& op : ops) {
        Busy busy(*this);
        op();
    }
}

void IoCore::run()
{
    ioThread_.bindToCurrentThread();
    if (!wakeFd_.isValid())
        connectionGone(base::Error::system("cannot create the wake-up descriptor", errno));
    else
        watchdog_ = std::thread([this] { watch(); });
    while (open_ && !stopRequested_) {
        runPostedOps();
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

        polling_.store(true);
        if (opsWaiting_.load()) {
            polling_.store(false);
            continue;
        }
        pollfd fds[2] = {{wakeFd_.get(), POLLIN, 0}, {socketFd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, kPollTimeoutMs);
        polling_.store(false);
        if (ready < 0 && errno != EINTR) {
            connectionGone(base::Error::system("poll failed", errno));
            break;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t got = ::read(wakeFd_.get(), &count, sizeof count);
        }
        // Readable socket or time-out: readFrames, at the top of the loop,
        // also sends due heartbeats and notices missed ones.
    }

    // Closed: whatever was posted meanwhile, and is posted from now on, fails
    // with "not open".
    std::deque<std::function<void()>> late;
    {
        base::MutexLock lock(opsMutex_);
        stopped_ = true;
        late.swap(ops_);
    }
    for (auto& op : late)
        op();
    if (watchdog_.joinable()) {
        {
            base::MutexLock lock(watchMutex_);
            watchStop_ = true;
        }
        watchWake_.notifyAll();
        watchdog_.join();
    }
    state_.reset();
}

}  // namespace tavix::broker::internal
