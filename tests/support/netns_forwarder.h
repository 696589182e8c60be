#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/udev_network.h"

namespace tavix::test {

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
    void pump(int client, int upstream);

    std::uint16_t port_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

}  // namespace tavix::test
