/*
 * Polls a condition on a background thread and expires the held limits once it holds, the bound
 * has passed or the scope ends.
 */
#include "support/time_limits.h"

#include <utility>

namespace tavix::test {

LimitsExpireWhen::LimitsExpireWhen(std::function<bool()> ready, std::chrono::milliseconds bound)
    : expirer_([this, ready = std::move(ready), bound](const std::stop_token& stop) {
          const auto giveUp = std::chrono::steady_clock::now() + bound;
          while (!stop.stop_requested() && !ready() && std::chrono::steady_clock::now() < giveUp)
              std::this_thread::sleep_for(std::chrono::milliseconds{50});
          limits_.expire();
      })
{
}

LimitsExpireWhen::~LimitsExpireWhen()
{
    // The loop sees the request after its current sleep, and the limits still expire before the
    // join returns.
    expirer_.request_stop();
    expirer_.join();
}

}  // namespace tavix::test
