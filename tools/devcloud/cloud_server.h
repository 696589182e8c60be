#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "devcloud/cloud_service.h"
#include "httpd/http_server.h"

namespace tavix::devcloud {

// The cloud service on a loopback HTTP server.
//
// Thread-safe.
class CloudServer {
public:
    // Serves `statePath` on 127.0.0.1:`port` (0: an ephemeral port).
    [[nodiscard]] static base::Result<std::unique_ptr<CloudServer>> start(std::filesystem::path statePath,
                                                                          CloudService::Options options,
                                                                          std::uint16_t port);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    CloudService& service() { return *service_; }
    const CloudService& service() const { return *service_; }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }
    [[nodiscard]] std::string baseUrl() const { return server_->baseUrl(); }

    // Stops serving and joins the server's threads. Idempotent.
    void stop();

private:
    CloudServer(std::unique_ptr<CloudService> service, std::unique_ptr<httpd::Server> server);

    std::unique_ptr<CloudService> service_;  // outlives the server that calls it
    std::unique_ptr<httpd::Server> server_;
};

// One line on a request for a person to read, without the time stamp:
// "POST /tavixes -> 200 OK: registered box 1, activation code A7K2QX".
std::string describeRequest(const httpd::Request& request, const httpd::Response& response, const std::string& note);

}  // namespace tavix::devcloud
