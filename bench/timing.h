#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

// Wall-time figures of repeated runs, for the bench programs that time
// commands, files and the spooler (figures in milliseconds).
namespace tavix::bench {

struct Figures {
    double min = 0;
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
    int failures = 0;
};

// Runs `run(round)` `rounds` times; a run that returns false counts as a
// failure (its time still counts).
inline Figures measure(int rounds, const std::function<bool(int)>& run)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    Figures f;
    for (int i = 0; i < std::max(1, rounds); ++i) {
        const auto start = Clock::now();
        if (!run(i))
            ++f.failures;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(ms);
    const auto at = [&](std::size_t percent) { return ms[std::min(ms.size() - 1, ms.size() * percent / 100)]; };
    f.min = ms.front();
    f.p50 = ms[ms.size() / 2];
    f.p90 = at(90);
    f.p99 = at(99);
    f.max = ms.back();
    return f;
}

// The same for runs that cannot fail.
inline Figures measure(int rounds, const std::function<void()>& run)
{
    return measure(rounds, [&](int) {
        run();
        return true;
    });
}

}  // namespace tavix::bench
