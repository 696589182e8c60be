#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "cloud/curl_doer.h"
#include "config/config.h"
#include "httpd/http_server.h"
#include "support/exit_seam.h"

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

// Collects the process log (sent to standard output) from construction to
// lines().
class LogCapture {
public:
    LogCapture()
    {
        base::log::useStdout();
        testing::internal::CaptureStdout();
    }
    ~LogCapture()
    {
        if (!taken_)
            (void)testing::internal::GetCapturedStdout();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines written, each without its time stamp; a line without the
    // stamp is kept whole, prefixed by "<unstamped> ".
    std::vector<std::string> lines()
    {
        taken_ = true;
        std::string text = testing::internal::GetCapturedStdout();
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            if (stamped(line))
                out.push_back(line.substr(stampPattern.size()));
            else
                out.push_back("<unstamped> " + line);
        }
        return out;
    }

private:
    // "YYYY/MM/DD hh:mm:ss ", digits where the pattern has '9'.
    static constexpr std::string_view stampPattern = "9999/99/99 99:99:99 ";

    static bool stamped(std::string_view line)
    {
        if (line.size() < stampPattern.size())
            return false;
        for (std::size_t i = 0; i < stampPattern.size(); ++i) {
            bool digit = line[i] >= '0' && line[i] <= '9';
            if (stampPattern[i] == '9' ? !digit : line[i] != stampPattern[i])
                return false;
        }
        return true;
    }

    bool taken_ = false;
};

// Restores the default executor options when it goes away.
class ExecutorOptionsGuard {
public:
    explicit ExecutorOptionsGuard(ExecutorOptions options) : saved_(defaultExecutorOptions())
    {
        setDefaultExecutorOptions(std::move(options));
    }
    ~ExecutorOptionsGuard() { setDefaultExecutorOptions(saved_); }
    ExecutorOptionsGuard(const ExecutorOptionsGuard&) = delete;
    ExecutorOptionsGuard& operator=(const ExecutorOptionsGuard&) = delete;

private:
    ExecutorOptions saved_;
};

}  // namespace tavix::cloud::test
