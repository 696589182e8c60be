#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

// Asking boxes for their diagnostics through the chain's broker, as
// tavix-diagnostics does: one connection, a reply queue of its own, every
// request published at once with the mandatory flag, one time-out for the
// whole run.
namespace tavix::diagnostics {

struct Inquiry {
    std::string brokerUrl;  // amqp://user:password@host:port/vhost (or amqps://)
    std::string caFile;     // amqps: the CA file the broker must chain to; empty: the system's
    std::vector<std::int32_t> boxIds;
    // Bounds the whole run, connecting included.
    std::chrono::milliseconds timeout{10'000};
};

struct BoxAnswer {
    enum class Outcome {
        kAnswered,
        kNoQueue,   // the broker returned the request: the box has no queue there
        kNoAnswer,  // nothing came back within the time-out
    };
    std::int32_t boxId = 0;
    Outcome outcome = Outcome::kNoAnswer;
    std::string body;                   // the reply, when answered
    std::string contentType;            // the reply's, when it named one
    std::chrono::milliseconds took{0};  // from publishing to the reply (or the return)
};

// "17" -> {17}; "1-500" -> {1..500}; a comma list of either ("3,7-9"). Ids
// are the boxes' numeric ids (0 to 2147483647); at most `limit` in all.
// Repeated ids are asked once, in the order first named.
[[nodiscard]] base::Result<std::vector<std::int32_t>> parseBoxIds(const std::vector<std::string>& args,
                                                                  std::size_t limit = 100'000);

// Sends "diagnostics" to the queue "<id>-main" of every box and collects the
// answers, one per box in the order of `inquiry.boxIds`. Each request
// expires on the broker when the run's time-out does, so a box that comes
// back later is not asked any more. An error only when the broker cannot be
// reached or the run's own connection fails (its text names host and port,
// never the password).
[[nodiscard]] base::Result<std::vector<BoxAnswer>> askBoxes(const Inquiry& inquiry);

}  // namespace tavix::diagnostics
