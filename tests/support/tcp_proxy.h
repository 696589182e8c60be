#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tavix::test {

// A TCP proxy on 127.0.0.1 that forwards every accepted connection to
// 127.0.0.1:<targetPort> and lets a test break the path in the ways networks
// break: cut every connection, refuse new ones for a while, or go silent on
// the current ones (data in either direction is swallowed, the sockets stay
// open) as a dead peer would. Each control call has taken effect when it
// returns.
//
// Thread-safe.
class TcpProxy {
public:
    explicit TcpProxy(std::uint16_t targetPort);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    std::uint16_t port() const { return port_; }

    // Closes every connection passing through, on both sides.
    void cutAll();
    // While refusing, new connections are closed as soon as they arrive.
    void setRefusing(bool refusing);
    // The connections passing through now stop forwarding, silently; later
    // connections are forwarded as usual.
    void silenceAll();
    // The connections passing through now stop reading their client, as an
    // AMQP broker does that is alive but no longer reads (flow control, a
    // stuck reader): once the socket buffers are full the client's sends
    // block, while it keeps receiving an AMQP heartbeat frame every 500 ms.
    // The broker side is closed. Later connections are forwarded as usual.
    void stallAll();

    // Connections accepted and forwarded so far (refused ones not counted).
    int forwardedCount() const;
    // Connections refused so far.
    int refusedCount() const;
    // Connections whose client side hung up so far.
    int clientClosedCount() const;
    // Every byte the clients sent so far, silenced connections included, in
    // the order read (the first MiB).
    std::string clientBytes() const;

private:
    void run();
    void apply(int command);

    std::uint16_t targetPort_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable applied_;
    int pendingCommand_ = 0;  // 0 none, else a command for the proxy thread
    unsigned long long requested_ = 0;
    unsigned long long done_ = 0;
    bool refusing_ = false;
    bool stopping_ = false;
    int forwarded_ = 0;
    int refused_ = 0;
    int clientClosed_ = 0;
    std::string clientBytes_;
    std::thread thread_;
};

}  // namespace tavix::test
