#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devcloud/cloud_server.h"
#include "devcloud/cloud_state.h"
#include "httpd/http_server.h"
#include "support/scratch_dir.h"

namespace tavix::test {

// The stand-in cloud service of `devcloud serve`, run inside the test
// process: the same Core API on an ephemeral loopback port, its state file in
// a scratch directory of its own (so a test can also run the `devcloud`
// binary against it with --state statePath()). Every request is recorded
// with the status it was answered with.
//
// Thread-safe.
class StandInCloud {
public:
    struct RecordedRequest {
        httpd::Request request;
        int status = 0;
    };

    // Starts serving; throws std::runtime_error if it cannot.
    StandInCloud();
    ~StandInCloud();
    StandInCloud(const StandInCloud&) = delete;
    StandInCloud& operator=(const StandInCloud&) = delete;

    // "http://127.0.0.1:PORT", the Core API base address for the agent.
    std::string url() const;
    std::uint16_t port() const;
    std::string statePath() const;

    // True once a request with this method and path (without query) has been
    // answered since the last clearRequests(); waits up to `timeout`.
    bool waitForRequest(const std::string& method, const std::string& path, std::chrono::milliseconds timeout);
    void clearRequests();
    int requestCount(const std::string& method, const std::string& path) const;
    std::vector<RecordedRequest> requests() const;

    // The status GET /health answers (200 unless changed).
    void setHealthStatus(int status);
    // The connection string an activated box receives.
    void setBrokerUrl(std::string url);
    // Whether boxes are activated as they register.
    void setAutoActivate(bool on);
    // A slow uplink: requests with this method whose path ends with
    // `pathEnd` are handled and recorded at once, and answered `delay`
    // later. A zero delay answers at once again.
    void setSlowAnswers(std::string method, std::string pathEnd, std::chrono::milliseconds delay);
    // Activates the box with this code, as an operator would; false for an
    // unknown code.
    bool activate(const std::string& code);

    // The boxes as stored, with their peripherals.
    std::vector<devcloud::BoxRecord> boxes() const;

private:
    void record(const httpd::Request& request, const httpd::Response& response);

    ScratchDir directory_;
    std::unique_ptr<devcloud::CloudServer> server_;

    mutable std::mutex mutex_;
    std::condition_variable recorded_;
    std::vector<RecordedRequest> requests_;
    std::string slowMethod_;
    std::string slowPathEnd_;
    std::chrono::milliseconds slowDelay_{0};
};

}  // namespace tavix::test
