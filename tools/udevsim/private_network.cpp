/*
 * Holds a network namespace open through a descriptor and relays TCP connections from inside it to
 * the loopback of the namespace the forwarder was built in. Namespace switches happen on
 * short-lived threads, so the caller's thread stays where it was. A forwarder makes its listening
 * socket inside, then runs one accepting thread and one relaying thread per connection outside.
 * All of these poll stopFd_, so one write to it ends them.
 */
#include "udevsim/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/system_error.h"

namespace tavix::udevsim {
namespace {

using base::systemCallError;

// A new namespace starts with lo down. The ioctls act on the namespace the socket was made in, so
// this must run on a thread already inside it.
void bringLoopbackUp()
{
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.isValid())
        throw std::runtime_error(systemCallError("socket", errno));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    // The current flags are read first so that IFF_UP is added to them, not put in their place.
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ::ioctl(fd.get(), SIOCSIFFLAGS, &request);
    }
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// send() may take only part: if it takes 10000 of 16384 bytes, the next round offers the remaining
// 6384. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE could end the
// process.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

PrivateNetwork::PrivateNetwork()
{
    onFreshThread([this] {
        if (::unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error(systemCallError("unshare(CLONE_NEWNET)", errno));
        // /proc/self would name the main thread's namespace, which unshare() left unchanged. The
        // open descriptor keeps the new namespace alive after this thread ends.
        nsFd_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!nsFd_.isValid())
            throw std::runtime_error(systemCallError("open netns", errno));
        bringLoopbackUp();
    });
}

PrivateNetwork::~PrivateNetwork() = default;

void PrivateNetwork::run(const std::function<void()>& work) const
{
    onFreshThread([&] {
        if (::setns(nsFd_.get(), CLONE_NEWNET) != 0)
            throw std::runtime_error(systemCallError("setns", errno));
        work();
    });
}

std::string PrivateNetwork::path() const
{
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(nsFd_.get());
}

NetnsForwarder::NetnsForwarder(const PrivateNetwork& network, std::uint16_t port) : port_(port)
{
    network.run([&] {
        listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopback(port_);
        if (!listenFd_.isValid() ||
            ::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_.get(), 64) != 0)
            throw std::runtime_error(systemCallError("forwarder listen", errno));
    });
    // Both descriptors must be set before the acceptor starts, since its loop reads them without a
    // lock.
    stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
    acceptor_ = std::thread([this] { acceptLoop(); });
}

NetnsForwarder::~NetnsForwarder()
{
    // Nothing reads the counter back, so stopFd_ stays readable for every thread that polls it,
    // however late.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopFd_.get(), &one, sizeof one);
    // Once the acceptor has ended, no pump can be added, so the swap below takes them all.
    acceptor_.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(mutex_);
        pumps.swap(pumps_);
    }
    for (auto& pump : pumps)
        pump.join();
}

void NetnsForwarder::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        base::UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.isValid())
            continue;
        // Created on this thread, so in the host's namespace.
        base::UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopback(port_);
        // A failed connect drops this client and keeps the loop accepting.
        if (!upstream.isValid() ||
            ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            continue;
        std::lock_guard lock(mutex_);
        pumps_.emplace_back([this, client = std::move(client), upstream = std::move(upstream)]() mutable {
            pump(std::move(client), std::move(upstream));
        });
    }
}

void NetnsForwarder::pump(base::UniqueFd client, base::UniqueFd upstream)
{
    char buffer[16384];
    bool open = true;
    while (open) {
        pollfd fds[3] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break;
        // Side 0 carries client to upstream, side 1 the reverse. Each chunk is written out before
        // the next read, so one buffer serves both.
        for (int side = 0; side < 2 && open; ++side) {
            if (fds[side].revents == 0)
                continue;
            ssize_t count = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
            if (count <= 0 || !writeAll(fds[1 - side].fd, buffer, static_cast<std::size_t>(count)))
                open = false;
        }
    }
}

void onFreshThread(const std::function<void()>& work)
{
    // An exception leaving a thread's function would end the process, so it is carried across the
    // join.
    std::exception_ptr failure;
    std::thread([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace tavix::udevsim
