#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tavix::httpd {

// Header fields in the order received or given. Lookups ignore letter case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // Appends a field, keeping any field of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of this name by one with `value`.
    void set(std::string name, std::string value);
    // Value of the first field of this name.
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
    [[nodiscard]] bool has(std::string_view name) const { return get(name).has_value(); }
    // Number of fields of this name.
    [[nodiscard]] std::size_t count(std::string_view name) const;

    [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

// One request as it arrived.
struct Request {
    std::string method;
    std::string target;  // request target as sent, e.g. "/api/tavixes?x=1"
    std::string path;    // target up to '?'
    std::string query;   // after '?', without it
    Headers headers;     // values without surrounding blanks
    std::string body;    // Content-Length bytes
    std::string head;    // request line and header lines exactly as received, with the empty line
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // True: no Content-Length; `body` (which must not be empty) is sent again
    // and again until the client leaves or the server stops, as a broken or
    // hostile server might.
    bool endlessBody = false;

    // A response with a body and its content type.
    [[nodiscard]] static Response withBody(int status, std::string contentType, std::string body);
    [[nodiscard]] static Response json(int status, std::string body)
    {
        return withBody(status, "application/json", std::move(body));
    }
};

// The reason phrase of an HTTP status ("Not Found"), or "" for a status
// without one here.
[[nodiscard]] const char* reasonPhrase(int status);

// Called on a connection's own thread, possibly on several threads at once.
using Handler = std::function<Response(const Request&)>;

// An HTTP/1.1 server on a loopback address: one thread accepts connections,
// each connection is served on a thread of its own, one request per
// connection ("Connection: close" on every answer). Requests with chunked
// bodies are refused with 411. A handler that throws yields a 500 answer with
// the exception's text.
//
// Thread-safe: every public operation may be called from any thread.
class Server {
public:
    struct Options {
        std::string host = "127.0.0.1";  // an IPv4 or IPv6 literal
        std::uint16_t port = 0;          // 0: an ephemeral port
        bool recordRequests = true;      // keep every request for requests()
    };

    // Binds, listens and starts accepting. The handler may be empty: every
    // request is then answered 404.
    [[nodiscard]] static base::Result<std::unique_ptr<Server>> start(Handler handler, Options options);
    [[nodiscard]] static base::Result<std::unique_ptr<Server>> start(Handler handler)
    {
        return start(std::move(handler), Options{});
    }

    // Stops: see stop().
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (brackets around an IPv6 host).
    [[nodiscard]] std::string baseUrl() const;

    void setHandler(Handler handler);

    // While silent, a connection reads its request (and records it) and then
    // never answers; it stays open until the client gives up or the server
    // stops. Affects requests read after the call.
    void setSilent(bool silent);

    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::size_t requestCount() const;
    void clearRequests();
    // Waits until at least `count` requests have been recorded.
    [[nodiscard]] bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Number of connections accepted so far.
    [[nodiscard]] std::size_t connectionCount() const { return connections_.load(); }

    // Stops accepting, closes every open connection and joins every thread.
    // Idempotent.
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    Server(base::UniqueFd listenFd, base::UniqueFd wakeFd, std::uint16_t port, Handler handler, Options options);
    void acceptLoop();
    void serve(int fd);
    void reapWorkers(bool all);
    void record(const Request& request);
    [[nodiscard]] Handler currentHandler() const;

    const base::UniqueFd listenFd_;
    const base::UniqueFd wakeFd_;  // readable once stop() began
    const std::uint16_t port_;
    const Options options_;

    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    Handler handler_;
    bool silent_ = false;
    std::vector<Request> requests_;

    std::mutex workersMutex_;
    std::list<Worker> workers_;
    std::atomic<std::size_t> connections_{0};
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
};

}  // namespace tavix::httpd
