#pragma once

#include <utility>

#include "cloud/curl_doer.h"

namespace tavix::test {

// Sets the options with which cloud clients create their default executor
// (shorter request time-outs, say) and restores the previous ones when it
// goes away.
class ExecutorOptionsGuard {
public:
    explicit ExecutorOptionsGuard(cloud::ExecutorOptions options) : saved_(cloud::defaultExecutorOptions())
    {
        cloud::setDefaultExecutorOptions(std::move(options));
    }
    ~ExecutorOptionsGuard() { cloud::setDefaultExecutorOptions(saved_); }
    ExecutorOptionsGuard(const ExecutorOptionsGuard&) = delete;
    ExecutorOptionsGuard& operator=(const ExecutorOptionsGuard&) = delete;

private:
    cloud::ExecutorOptions saved_;
};

}  // namespace tavix::test
