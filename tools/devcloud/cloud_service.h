#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "devcloud/cloud_state.h"
#include "httpd/http_server.h"

namespace tavix::devcloud {

inline constexpr const char* kDefaultBrokerUrl = "amqp://guest:guest@127.0.0.1:5672/";

// The Core API of the stand-in cloud:
//   GET  /health                     the configured status (200 unless changed)
//   POST /tavixes                    registers a new box
//   POST /tavixes/{id}               connection string and token, once activated
//   POST /tavixes/{id}/peripherals   registers a peripheral (bearer token required)
// Every answer is JSON; failures carry {"error": CODE, "message": text}.
//
// The boxes live in the state file, re-read on every request, so changes made
// by other processes (an operator's `devcloud activate`) count at once.
//
// Thread-safe: handle() may run on several threads at once.
class CloudService {
public:
    struct Options {
        std::string brokerUrl = kDefaultBrokerUrl;
        bool autoActivate = false;  // activate every box when it registers
    };

    // Called after each request with the answer and a short note on what
    // happened ("registered box 3, activation code A7K2QX"), possibly empty.
    using Observer = std::function<void(const httpd::Request&, const httpd::Response&, const std::string& note)>;

    CloudService(std::filesystem::path statePath, Options options);

    [[nodiscard]] httpd::Response handle(const httpd::Request& request);

    void setObserver(Observer observer);
    void setBrokerUrl(std::string url);
    void setAutoActivate(bool on);
    [[nodiscard]] std::string brokerUrl() const;

    [[nodiscard]] base::Status setHealthStatus(int status);
    // Activates the box with this code; the box as stored afterwards.
    [[nodiscard]] base::Result<BoxRecord> activate(std::string_view code);
    [[nodiscard]] base::Result<CloudState> state() const;

    const StateFile& stateFile() const { return stateFile_; }

private:
    struct Outcome {
        httpd::Response response;
        std::string note;
    };

    Outcome dispatch(const httpd::Request& request);
    Outcome health();
    Outcome registerTavix(const httpd::Request& request);
    Outcome token(int tavixId, const httpd::Request& request);
    Outcome createPeripheral(int tavixId, const httpd::Request& request);

    StateFile stateFile_;
    mutable std::mutex mutex_;
    Options options_;
    Observer observer_;
};

// Sets the health status in a state file (`devcloud health`).
[[nodiscard]] base::Status setHealthStatus(const StateFile& file, int status);

// Activates the box with this code in a state file (`devcloud activate`).
// `wasActivated` tells whether it had been activated before.
struct Activation {
    BoxRecord box;
    bool wasActivated = false;
};
[[nodiscard]] base::Result<Activation> activateByCode(const StateFile& file, std::string_view code);

}  // namespace tavix::devcloud
