#pragma once

// Helpers of the devcloud tests: a bare HTTP/1.1 client for loopback, the
// devcloud binary as a child process, and JSON reading.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace tavix::test::devcloud_tests {

using namespace std::chrono_literals;

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
};

// One request on a connection of its own; the server closes the connection
// after answering, so the answer is everything read until end of file.
inline HttpAnswer httpRequest(std::uint16_t port, const std::string& method, const std::string& path,
                              const std::string& body = {}, const std::vector<std::string>& extraHeaders = {})
{
    HttpAnswer answer;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return answer;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return answer;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (method != "GET")
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& header : extraHeaders)
        request += header + "\r\n";
    request += "\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string received;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t end = received.find("\r\n\r\n");
    if (received.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return answer;
    answer.status = std::stoi(received.substr(9, 3));
    answer.head = received.substr(0, end);
    answer.body = received.substr(end + 4);
    return answer;
}

inline nlohmann::json parseJson(const std::string& text)
{
    return nlohmann::json::parse(text, nullptr, false);
}

inline std::string devcloudBinary()
{
    return DEVCLOUD_BINARY;
}

// Runs `devcloud args...` to its end; exit status and output.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

inline Finished runDevcloud(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 20s)
{
    ChildProcess child(devcloudBinary(), args, {{}, minimalEnvironment()});
    Finished run;
    auto status = child.wait(timeout);
    run.status = exitStatusOf(status);
    run.out = child.stdoutText();
    run.err = child.stderrText();
    return run;
}

// `devcloud serve --port 0 ...` running; its port read from the line it
// prints on start.
class ServeProcess {
public:
    explicit ServeProcess(std::vector<std::string> options)
    {
        std::vector<std::string> args{"serve", "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        child_ =
            std::make_unique<ChildProcess>(devcloudBinary(), args, ChildProcess::Options{{}, minimalEnvironment()});
        const std::string marker = "listening on http://127.0.0.1:";
        if (!child_->waitForStdout(marker, 10s) || !child_->waitForStdout("\n", 10s))
            return;
        const std::string out = child_->stdoutText();
        const size_t at = out.find(marker) + marker.size();
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at, out.find('\n', at) - at)));
    }

    std::uint16_t port() const { return port_; }
    ChildProcess& child() { return *child_; }

private:
    std::unique_ptr<ChildProcess> child_;
    std::uint16_t port_ = 0;
};

}  // namespace tavix::test::devcloud_tests
