#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace tavix::udevsim {

// Runs `work` on a thread of its own and waits for it; rethrows what it
// threw. For namespace changes (unshare, setns), which hold for the calling
// thread only and must not stick to the caller's.
void onFreshThread(const std::function<void()>& work);

// A network namespace of its own (loopback up), so netlink multicasts sent
// in it reach only the processes in it, never a real udevd's listeners or
// other tests' agents. Needs root. Sockets created inside `run` belong to the
// namespace for their whole life, whatever thread uses them later.
class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Runs `work` on a thread inside the namespace and waits for it;
    // rethrows what it threw.
    void run(const std::function<void()>& work) const;

    // "/proc/<pid>/fd/<n>": the namespace, for `nsenter --net=`.
    std::string path() const;
    int fd() const { return nsFd_.get(); }

private:
    base::UniqueFd nsFd_;
};

// Makes a loopback service of the host reachable inside a private network
// namespace: listens on 127.0.0.1:<port> inside the namespace (the same port
// number as on the host, so addresses need no change) and forwards every
// connection to 127.0.0.1:<port> of the host. Lets a process in the
// namespace reach the broker and the stand-in cloud while its netlink
// traffic stays private.
//
// Thread-safe; stops (closing every forwarded connection) on destruction.
class NetnsForwarder {
public:
    NetnsForwarder(const PrivateNetwork& network, std::uint16_t port);
    ~NetnsForwarder();
    NetnsForwarder(const NetnsForwarder&) = delete;
    NetnsForwarder& operator=(const NetnsForwarder&) = delete;

private:
    void acceptLoop();
    void pump(base::UniqueFd client, base::UniqueFd upstream);

    std::uint16_t port_;
    base::UniqueFd listenFd_;
    base::UniqueFd stopFd_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

}  // namespace tavix::udevsim
