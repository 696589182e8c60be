/*
 * Runs a CloudServer inside the test process and keeps a log of the requests it handles. The
 * observer set in the constructor passes them to record(), which appends to the log under mutex_,
 * wakes waitForRequest() and may then sleep to delay the answer. The log and the slow-answer
 * settings share mutex_; the remaining calls go to the server's own objects and take no lock here.
 */
#include "support/stand_in_cloud.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace tavix::test {

StandInCloud::StandInCloud()
{
    // Port 0 lets the system pick a free port, so servers running side by side do not collide;
    // port() and url() report the choice.
    auto server = devcloud::CloudServer::start(directory_ / "devcloud-state.json", {}, 0);
    if (!server)
        throw std::runtime_error("stand-in cloud cannot serve: " + server.error().message);
    server_ = std::move(*server);
    server_->service().setObserver([this](const httpd::Request& request, const httpd::Response& response,
                                          const std::string&) { record(request, response); });
}

StandInCloud::~StandInCloud()
{
    // Members are destroyed in reverse order, so mutex_ and requests_ go before server_. Stopping
    // first ends serving while record() still has them.
    server_->stop();
}

std::string StandInCloud::url() const
{
    return server_->baseUrl();
}

std::uint16_t StandInCloud::port() const
{
    return server_->port();
}

std::string StandInCloud::statePath() const
{
    return server_->service().stateFile().path().string();
}

void StandInCloud::record(const httpd::Request& request, const httpd::Response& response)
{
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({request, response.status});
        // With "POST" and "/jobs" set, a POST to "/boxes/7/jobs" is slow and a GET of it is not.
        // An empty path end matches every path.
        if (request.method == slowMethod_ && request.path.ends_with(slowPathEnd_))
            delay = slowDelay_;
    }
    recorded_.notify_all();
    // On the request's own connection thread: only its answer waits.
    std::this_thread::sleep_for(delay);
}

void StandInCloud::setSlowAnswers(std::string method, std::string pathEnd, std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    slowMethod_ = std::move(method);
    slowPathEnd_ = std::move(pathEnd);
    slowDelay_ = delay;
}

bool StandInCloud::waitForRequest(const std::string& method, const std::string& path, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The log is checked before the first wait, so a request recorded earlier returns true at
    // once.
    return recorded_.wait_for(lock, timeout, [&] {
        return std::any_of(requests_.begin(), requests_.end(), [&](const RecordedRequest& recorded) {
            return recorded.request.method == method && recorded.request.path == path;
        });
    });
}

void StandInCloud::clearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

int StandInCloud::requestCount(const std::string& method, const std::string& path) const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& recorded) {
        return recorded.request.method == method && recorded.request.path == path;
    }));
}

std::vector<StandInCloud::RecordedRequest> StandInCloud::requests() const
{
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while more requests arrive.
    return requests_;
}

void StandInCloud::setHealthStatus(int status)
{
    if (auto changed = server_->service().setHealthStatus(status); !changed)
        throw std::runtime_error("stand-in cloud: " + changed.error().message);
}

void StandInCloud::setBrokerUrl(std::string url)
{
    server_->service().setBrokerUrl(std::move(url));
}

void StandInCloud::setAutoActivate(bool on)
{
    server_->service().setAutoActivate(on);
}

bool StandInCloud::activate(const std::string& code)
{
    return server_->service().activate(code).has_value();
}

std::vector<devcloud::BoxRecord> StandInCloud::boxes() const
{
    auto state = server_->service().state();
    if (!state)
        throw std::runtime_error("stand-in cloud: " + state.error().message);
    return state->boxes;
}

}  // namespace tavix::test
