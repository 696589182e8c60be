#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/process.h"

namespace tavix::test {

// The time limits of the runs in a scope end when `ready` holds, not by the
// clock (base::HeldTimeLimits): a test lets a hung command start everything
// it starts (record its process ids, say) and only then ends it, however
// slowly a loaded machine starts it. `ready` is checked every 50 ms on a
// thread of its own; the limits expire once it holds, or after `bound` at
// most, so that a command that never gets ready still ends the test.
class LimitsExpireWhen {
public:
    explicit LimitsExpireWhen(std::function<bool()> ready,
                              std::chrono::milliseconds bound = std::chrono::milliseconds{20'000});
    ~LimitsExpireWhen();
    LimitsExpireWhen(const LimitsExpireWhen&) = delete;
    LimitsExpireWhen& operator=(const LimitsExpireWhen&) = delete;

private:
    base::HeldTimeLimits limits_;
    std::jthread expirer_;
};

}  // namespace tavix::test
