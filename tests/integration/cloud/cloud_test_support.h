#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "cloud/curl_doer.h"
#include "config/config.h"
#include "httpd/http_server.h"
#include "support/exit_seam.h"
#include "support/log_capture.h"

namespace tavix::cloud::test {

// Loopback traffic must never go through a proxy from the environment.
class NoProxyForLoopback : public testing::Environment {
public:
    void SetUp() override
    {
        ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    }
};

// A loopback server playing the cloud; throws when it cannot start.
inline std::unique_ptr<httpd::Server> startCloud(httpd::Handler handler)
{
    auto server = httpd::Server::start(std::move(handler));
    if (!server)
        throw std::runtime_error(server.error().text());
    return std::move(*server);
}

// A handler answering every request with the same status and JSON body.
inline httpd::Handler answer(int status, std::string body)
{
    return [status, body = std::move(body)](const httpd::Request&) { return httpd::Response::json(status, body); };
}

// An address on which nothing listens: a server's port after it stopped.
inline std::string refusingAddress()
{
    auto server = startCloud(nullptr);
    std::string address = server->baseUrl();
    server.reset();
    return address;
}

// A registered box's settings, talking to the cloud at `coreApiUrl`.
inline config::Config configFor(const std::string& coreApiUrl)
{
    config::Config config;
    config.CoreApiUrl = coreApiUrl;
    config.TavixId = 17;
    config.Identifier = "X";
    config.Token = "tok";
    return config;
}

using tavix::test::ExitCalled;
using tavix::test::ExitSeam;
using tavix::test::LogCapture;

}  // namespace tavix::cloud::test
