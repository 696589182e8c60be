#include "httpd/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/system_error.h"
#include "base/unique_fd.h"

namespace tavix::httpd {
namespace {

constexpr std::size_t kMaxHeadSize = 64 * 1024;
constexpr std::size_t kMaxBodySize = 64 * 1024 * 1024;
// A connection that sends nothing for this long is dropped.
constexpr int kIdleTimeoutMs = 60'000;

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

enum class Wait { ready, stopped, timedOut, failed };

// Waits until `fd` is ready for `events` or the wake descriptor fires.
Wait waitFor(int fd, short events, int wakeFd, int timeoutMs)
{
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Wait::failed;
        if (n == 0)
            return Wait::timedOut;
        if (fds[1].revents != 0)
            return Wait::stopped;
        return Wait::ready;
    }
}

bool writeAll(int fd, int wakeFd, std::string_view data)
{
    while (!data.empty()) {
        if (waitFor(fd, POLLOUT, wakeFd, kIdleTimeoutMs) != Wait::ready)
            return false;
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what is available into `buffer`; false on end of stream, error, stop
// or idleness.
bool readMore(int fd, int wakeFd, std::string& buffer)
{
    if (waitFor(fd, POLLIN, wakeFd, kIdleTimeoutMs) != Wait::ready)
        return false;
    char chunk[16 * 1024];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::string serialise(const Response& response, bool withBody)
{
    const char* reason = reasonPhrase(response.status);
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + (*reason != '\0' ? reason : "Status") + "\r\n";
    for (const auto& [name, value] : response.headers.fields()) {
        if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Connection"))
            continue;
        out += name + ": " + value + "\r\n";
    }
    bool noBody = response.status / 100 == 1 || response.status == 204 || response.status == 304;
    if (!noBody && !response.endlessBody)
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (withBody && !noBody && !response.endlessBody)
        out += response.body;
    return out;
}

Response plain(int status, std::string text)
{
    return Response::withBody(status, "text/plain; charset=utf-8", std::move(text));
}

// Parses the request line and header lines; the body is read later.
std::optional<Request> parseHead(std::string_view head)
{
    Request request;
    request.head = std::string(head) + "\r\n\r\n";
    std::size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return std::nullopt;
    request.method = std::string(requestLine.substr(0, sp1));
    request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    if (request.method.empty() || request.target.empty() || !requestLine.substr(sp2 + 1).starts_with("HTTP/1."))
        return std::nullopt;
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos)
        request.query = request.target.substr(q + 1);

    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t')
            return std::nullopt;
        request.headers.add(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
    }
    return request;
}

std::optional<std::size_t> parseLength(std::string_view text)
{
    if (text.empty() || text.size() > 12)
        return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

}  // namespace

const char* reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 422:
        return "Unprocessable Content";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

void Headers::add(std::string name, std::string value)
{
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value)
{
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
    add(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const
{
    for (const auto& [n, v] : fields_)
        if (equalsIgnoringCase(n, name))
            return v;
    return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const
{
    auto named = [&](const Field& f) { return equalsIgnoringCase(f.first, name); };
    return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), named));
}

Response Response::withBody(int status, std::string contentType, std::string body)
{
    Response response;
    response.status = status;
    response.headers.set("Content-Type", std::move(contentType));
    response.body = std::move(body);
    return response;
}

base::Result<std::unique_ptr<Server>> Server::start(Handler handler, Options options)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        ::inet_pton(AF_INET, options.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(options.port);
        length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
               ::inet_pton(AF_INET6, options.host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(options.port);
        length = sizeof(sockaddr_in6);
    } else {
        return base::fail("httpd: not an IP address: \"" + options.host + "\"");
    }

    base::UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        return base::fail(base::systemError("httpd: socket", errno));
    int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        return base::fail(base::systemError("httpd: bind", errno));
    // As deep as the kernel allows: the fleet bench's boxes ask for their
    // health check in bursts of hundreds, and a shallow queue turns a burst
    // into SYN retries of 1, 3 and 7 s that the boxes' 10 s connect bound
    // does not survive.
    if (::listen(listener.get(), SOMAXCONN) != 0)
        return base::fail(base::systemError("httpd: listen", errno));
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return base::fail(base::systemError("httpd: getsockname", errno));
    std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

    base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0)
        return base::fail(base::systemError("httpd: eventfd", errno));

    std::unique_ptr<Server> server(
        new Server(std::move(listener), std::move(wake), port, std::move(handler), std::move(options)));
    server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
    return server;
}

Server::Server(base::UniqueFd listenFd, base::UniqueFd wakeFd, std::uint16_t port, Handler handler, Options options)
    : listenFd_(std::move(listenFd)),
      wakeFd_(std::move(wakeFd)),
      port_(port),
      options_(std::move(options)),
      handler_(std::move(handler))
{
}

Server::~Server()
{
    stop();
}

std::string Server::baseUrl() const
{
    bool v6 = options_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

void Server::setHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void Server::setSilent(bool silent)
{
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

std::vector<Request> Server::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t Server::requestCount() const
{
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void Server::clearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool Server::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void Server::stop()
{
    if (stopped_.exchange(true))
        return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    if (acceptor_.joinable())
        acceptor_.join();
    reapWorkers(true);
}

Handler Server::currentHandler() const
{
    std::lock_guard lock(mutex_);
    return handler_;
}

void Server::record(const Request& request)
{
    {
        std::lock_guard lock(mutex_);
        if (!options_.recordRequests)
            return;
        requests_.push_back(request);
    }
    recorded_.notify_all();
}

void Server::reapWorkers(bool all)
{
    std::list<Worker> finished;
    {
        std::lock_guard lock(workersMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || it->done->load()) {
                auto next = std::next(it);
                finished.splice(finished.end(), workers_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (auto& worker : finished)
        worker.thread.join();
}

void Server::acceptLoop()
{
    for (;;) {
        Wait wait = waitFor(listenFd_.get(), POLLIN, wakeFd_.get(), -1);
        if (wait == Wait::stopped || wait == Wait::failed)
            return;
        int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        connections_.fetch_add(1);
        reapWorkers(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(workersMutex_);
        workers_.push_back(Worker{std::thread([this, fd, done] {
                                      serve(fd);
                                      done->store(true);
                                  }),
                                  done});
    }
}

void Server::serve(int rawFd)
{
    base::UniqueFd fd(rawFd);
    auto answer = [&](const Response& response, bool withBody = true) {
        if (!writeAll(fd.get(), wakeFd_.get(), serialise(response, withBody)))
            return;
        if (response.endlessBody && withBody && !response.body.empty()) {
            while (writeAll(fd.get(), wakeFd_.get(), response.body)) {
            }
            return;
        }
        ::shutdown(fd.get(), SHUT_WR);
    };

    std::string buffer;
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadSize)
            return answer(plain(431, "request head too large\n"));
        if (!readMore(fd.get(), wakeFd_.get(), buffer))
            return;
    }
    std::optional<Request> parsed = parseHead(std::string_view(buffer).substr(0, headEnd));
    if (!parsed)
        return answer(plain(400, "malformed request\n"));
    Request& request = *parsed;

    if (request.headers.has("Transfer-Encoding"))
        return answer(plain(411, "chunked bodies are not supported\n"));
    std::size_t length = 0;
    if (auto text = request.headers.get("Content-Length")) {
        auto value = parseLength(*text);
        if (!value || request.headers.count("Content-Length") > 1)
            return answer(plain(400, "bad Content-Length\n"));
        if (*value > kMaxBodySize)
            return answer(plain(413, "body too large\n"));
        length = *value;
    }
    std::size_t bodyStart = headEnd + 4;
    if (buffer.size() - bodyStart < length) {
        auto expect = request.headers.get("Expect");
        if (expect && equalsIgnoringCase(*expect, "100-continue") &&
            !writeAll(fd.get(), wakeFd_.get(), "HTTP/1.1 100 Continue\r\n\r\n"))
            return;
    }
    while (buffer.size() - bodyStart < length)
        if (!readMore(fd.get(), wakeFd_.get(), buffer))
            return;
    request.body = buffer.substr(bodyStart, length);

    record(request);

    bool silent;
    {
        std::lock_guard lock(mutex_);
        silent = silent_;
    }
    if (silent) {
        // Hold the connection until the client leaves or the server stops.
        std::string discard;
        while (waitFor(fd.get(), POLLIN, wakeFd_.get(), -1) == Wait::ready) {
            discard.clear();
            if (!readMore(fd.get(), wakeFd_.get(), discard))
                return;
        }
        return;
    }

    Handler handler = currentHandler();
    Response response;
    if (!handler) {
        response = plain(404, "no handler\n");
    } else {
        try {
            response = handler(request);
        } catch (const std::exception& e) {
            response = plain(500, std::string("handler failed: ") + e.what() + "\n");
        } catch (...) {
            response = plain(500, "handler failed\n");
        }
    }
    answer(response, request.method != "HEAD");
}

}  // namespace tavix::httpd
