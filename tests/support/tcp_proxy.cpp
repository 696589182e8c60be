/*
 * Forwards TCP connections to a local port from one poll loop on a thread of its own, and breaks
 * them on command. run() alone owns the pairs and their sockets. apply() posts a command in
 * pendingCommand_, wakes the loop through wakeFd_ and waits on applied_ until done_ reaches its
 * ticket. A pass of the loop either carries out a command or moves bytes and then accepts new
 * connections. The counters, the recorded client bytes and the refusing flag are shared under
 * mutex_.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::test {
namespace {

enum : int { kNone = 0, kCut = 1, kSilence = 2, kStop = 3, kStall = 4 };
// A soft limit per direction: it is checked after a read of up to 65536 bytes is appended, so a
// buffer can end up to 65535 bytes above it.
constexpr std::size_t kMaxPending = 1 << 20;
constexpr std::size_t kClientBytesKept = 1 << 20;

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One forwarded connection: client <-> upstream, with what is still to be
// written in each direction.
struct Pair {
    // The pair owns both descriptors; -1 means there is none to close.
    int client = -1;
    int upstream = -1;
    std::string toUpstream;
    std::string toClient;
    // Both sockets are still read, but the bytes are dropped.
    bool silent = false;
    // Neither socket is polled any more, and the upstream one is closed.
    bool stalled = false;
    std::chrono::steady_clock::time_point lastHeartbeat;

    ~Pair()
    {
        if (client >= 0)
            ::close(client);
        if (upstream >= 0)
            ::close(upstream);
    }
};

// Reads what `from` has; false when it hung up or failed.
bool readInto(int from, std::string& into, bool keep, const std::function<void(std::string_view)>& seen = {})
{
    char buffer[65536];
    // Reads until the socket is empty or `into` is full. Without `keep`, nothing is appended, so
    // the limit does not end the loop.
    for (;;) {
        ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n > 0) {
            // Called for dropped bytes too, which is how clientBytes() includes silenced
            // connections.
            if (seen)
                seen(std::string_view(buffer, static_cast<std::size_t>(n)));
            if (keep)
                into.append(buffer, static_cast<std::size_t>(n));
            if (into.size() >= kMaxPending)
                return true;
            continue;
        }
        if (n == 0)
            return false;
        // An empty socket or an interrupted call is no failure; poll reports the socket again when
        // there is more.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Sends what the socket takes now and leaves the rest queued; false means the connection failed,
// not that it is full.
bool writeFrom(int to, std::string& from)
{
    while (!from.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would by default end
        // the whole test process.
        ssize_t n = ::send(to, from.data(), from.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // If 10 bytes are queued and 4 are sent, the last 6 stay for the next call.
            from.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t targetPort) : targetPort_(targetPort)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("proxy: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    // Binding to port 0 made the kernel choose; port_ is set before the thread starts and not
    // changed later, so port() needs no lock.
    port_ = ntohs(address.sin_port);
    // The accept loop in run() ends when accept fails for lack of clients; a blocking listener
    // would hang the proxy there.
    setNonBlocking(listenFd_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy()
{
    // run() polls both descriptors until it returns, so it must stop and be joined before they are
    // closed.
    apply(kStop);
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

void TcpProxy::apply(int command)
{
    std::unique_lock lock(mutex_);
    // There is one command slot, so a second caller waits until the loop has emptied it.
    applied_.wait(lock, [&] { return pendingCommand_ == kNone || stopping_; });
    if (stopping_)
        return;
    pendingCommand_ = command;
    // If requested_ was 4, the ticket is 5. done_ may already be 6 when this thread wakes, hence
    // the >= below.
    const unsigned long long ticket = ++requested_;
    const std::uint64_t one = 1;
    // The loop may wake right away, but it needs mutex_ to take the command, and the wait below
    // releases that only once it is listening. No notification is lost.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
    applied_.wait(lock, [&] { return done_ >= ticket; });
}

void TcpProxy::cutAll()
{
    apply(kCut);
}

void TcpProxy::silenceAll()
{
    apply(kSilence);
}

void TcpProxy::stallAll()
{
    apply(kStall);
}

void TcpProxy::setRefusing(bool refusing)
{
    std::lock_guard lock(mutex_);
    // No command is needed: the loop reads the flag under the same lock for each connection it
    // accepts.
    refusing_ = refusing;
}

int TcpProxy::forwardedCount() const
{
    std::lock_guard lock(mutex_);
    return forwarded_;
}

int TcpProxy::refusedCount() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

std::string TcpProxy::clientBytes() const
{
    std::lock_guard lock(mutex_);
    return clientBytes_;
}

int TcpProxy::clientClosedCount() const
{
    std::lock_guard lock(mutex_);
    return clientClosed_;
}

void TcpProxy::run()
{
    std::vector<std::unique_ptr<Pair>> pairs;
    for (;;) {
        std::vector<pollfd> fds;
        // The order is fixed: wake at 0, listener at 1, then two entries per pair, so pair 1 sits
        // at 4 and 5.
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (const auto& pair : pairs) {
            short toClient = POLLIN, toUpstream = POLLIN;
            // A silent pair has empty buffers and is polled for reading only.
            if (!pair->silent) {
                if (pair->toUpstream.size() >= kMaxPending)
                    toClient = 0;  // stop reading the client until upstream drains
                if (pair->toClient.size() >= kMaxPending)
                    toUpstream = 0;
                // POLLOUT is asked for only while bytes are queued; a writable socket would
                // otherwise make poll return at once, over and over.
                if (!pair->toClient.empty())
                    toClient |= POLLOUT;
                if (!pair->toUpstream.empty())
                    toUpstream |= POLLOUT;
            }
            // A negative descriptor is skipped by poll: a stalled pair is
            // not polled; its heartbeats go out on the timer below.
            fds.push_back({pair->stalled ? -1 : pair->client, toClient, 0});
            fds.push_back({pair->stalled ? -1 : pair->upstream, toUpstream, 0});
        }
        const bool anyStalled = std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p->stalled; });
        // The 100 ms timeout exists for the heartbeats; without stalled pairs the loop sleeps
        // until a descriptor is ready.
        if (::poll(fds.data(), fds.size(), anyStalled ? 100 : -1) < 0 && errno != EINTR)
            return;

        // An AMQP heartbeat frame: type 8, channel 0, empty payload, end octet.
        static const char kHeartbeatFrame[] = {8, 0, 0, 0, 0, 0, 0, static_cast<char>(0xce)};
        const auto now = std::chrono::steady_clock::now();
        for (auto& pair : pairs)
            if (pair->stalled && now - pair->lastHeartbeat >= std::chrono::milliseconds(500)) {
                // MSG_DONTWAIT keeps a client that does not read from blocking the loop and with
                // it the other connections.
                pair->lastHeartbeat = now;
                [[maybe_unused]] ssize_t sent =
                    ::send(pair->client, kHeartbeatFrame, sizeof kHeartbeatFrame, MSG_NOSIGNAL | MSG_DONTWAIT);
            }

        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading resets the eventfd to zero; otherwise poll would keep reporting it.
            [[maybe_unused]] ssize_t got = ::read(wakeFd_, &count, sizeof count);
            std::lock_guard lock(mutex_);
            const int command = pendingCommand_;
            if (command == kCut)
                pairs.clear();
            else if (command == kSilence)
                for (auto& pair : pairs) {
                    pair->silent = true;
                    // Bytes queued before the silence are lost too.
                    pair->toClient.clear();
                    pair->toUpstream.clear();
                }
            else if (command == kStall)
                for (auto& pair : pairs) {
                    // Frames already on their way to the client still arrive
                    // whole, so the heartbeats that follow stay in step.
                    int flags = ::fcntl(pair->client, F_GETFL);
                    ::fcntl(pair->client, F_SETFL, flags & ~O_NONBLOCK);
                    (void)writeFrom(pair->client, pair->toClient);
                    ::fcntl(pair->client, F_SETFL, flags);
                    pair->stalled = true;
                    if (pair->upstream >= 0)
                        ::close(pair->upstream);
                    // Keeps ~Pair from closing the number again, which may belong to another
                    // socket by then.
                    pair->upstream = -1;
                }
            if (command != kNone) {
                pendingCommand_ = kNone;
                // Only one command can be outstanding, so requested_ is its ticket.
                done_ = requested_;
                if (command == kStop)
                    stopping_ = true;
                // Callers waiting for the slot and the one waiting for its ticket share applied_,
                // so waking just one could pick the wrong one.
                applied_.notify_all();
            }
            if (command == kStop)
                return;
            continue;  // the pair list may have changed under fds
        }

        for (std::size_t i = 0; i < pairs.size(); ++i) {
            Pair& pair = *pairs[i];
            const pollfd& client = fds[2 + 2 * i];
            const pollfd& upstream = fds[3 + 2 * i];
            if (pair.stalled)
                continue;
            bool alive = true;
            if (client.revents & (POLLIN | POLLHUP | POLLERR)) {
                const auto record = [this](std::string_view bytes) {
                    std::lock_guard lock(mutex_);
                    // With 1048570 bytes kept and 10 more arriving, 6 are added.
                    if (clientBytes_.size() < kClientBytesKept)
                        clientBytes_.append(bytes.substr(0, kClientBytesKept - clientBytes_.size()));
                };
                if (!readInto(pair.client, pair.toUpstream, !pair.silent, record)) {
                    alive = false;
                    std::lock_guard lock(mutex_);
                    // Counts a client read that ended or failed; cutAll() and a closing upstream
                    // do not count.
                    ++clientClosed_;
                }
            }
            if (alive && pair.upstream >= 0 && (upstream.revents & (POLLIN | POLLHUP | POLLERR))) {
                alive = readInto(pair.upstream, pair.toClient, !pair.silent);
                if (!alive && pair.silent) {
                    // A dead peer sends no close either: the client side
                    // stays open until the client gives up.
                    ::close(pair.upstream);
                    pair.upstream = -1;
                    alive = true;
                }
            }
            // Writes at once what was just read instead of waiting for the next poll.
            if (alive && !pair.silent)
                alive = writeFrom(pair.upstream, pair.toUpstream) && writeFrom(pair.client, pair.toClient);
            // The slot becomes null and is erased after the loop, so the indexes keep matching
            // fds.
            if (!alive)
                pairs[i].reset();
        }
        std::erase(pairs, nullptr);

        // Accepting comes last because new pairs have no entries in this pass's fds.
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0)
                    break;
                bool refuse;
                {
                    std::lock_guard lock(mutex_);
                    refuse = refusing_;
                    if (refuse)
                        ++refused_;
                }
                if (refuse) {
                    ::close(client);
                    continue;
                }
                // Left blocking so that connect has succeeded or failed on return. If it fails,
                // the client is closed and counted neither as forwarded nor as refused.
                int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in target = loopback(targetPort_);
                if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                    ::close(upstream);
                    ::close(client);
                    continue;
                }
                setNonBlocking(upstream);
                int one = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto pair = std::make_unique<Pair>();
                pair->client = client;
                pair->upstream = upstream;
                pairs.push_back(std::move(pair));
                std::lock_guard lock(mutex_);
                // Counted after the pair is in the list, so a test that sees the new count can cut
                // or silence that connection.
                ++forwarded_;
            }
        }
    }
}

}  // namespace tavix::test
