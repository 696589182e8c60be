#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace tavix::bench {

// What the soak watches of the box's process at one moment.
struct ProcessSample {
    double seconds = 0;  // since the soak began
    double rssMiB = 0;   // resident set (VmRSS)
    double anonMiB = 0;  // its anonymous part (RssAnon): the heaps and stacks, without the mapped files
    int threads = 0;
    int fds = 0;
};

// Reads /proc/<pid>/status and /proc/<pid>/fd; nothing once the process is
// gone.
std::optional<ProcessSample> sampleProcess(pid_t pid, double seconds);

// The slope of the least-squares line through (seconds, value(sample)) of the
// samples at or after `fromSeconds`, in MiB per hour; nothing with fewer than
// two such samples.
std::optional<double> growthPerHour(const std::vector<ProcessSample>& samples, double fromSeconds,
                                    double (*value)(const ProcessSample&));

}  // namespace tavix::bench
