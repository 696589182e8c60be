/*
 * Reads a process's memory, thread count and open descriptors out of /proc as one sample, and
 * turns a series of samples into an hourly growth rate with running sums over those past a chosen
 * start time.
 */
#include "soak/process_sample.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tavix::bench {

std::optional<ProcessSample> sampleProcess(pid_t pid, double seconds)
{
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir / "status");
    if (!status)
        return std::nullopt;
    ProcessSample sample;
    sample.seconds = seconds;
    bool haveRss = false;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            sample.rssMiB = std::stod(line.substr(6)) / 1024.0;  // kB
            haveRss = true;
        } else if (line.starts_with("RssAnon:")) {
            sample.anonMiB = std::stod(line.substr(8)) / 1024.0;
        } else if (line.starts_with("Threads:")) {
            sample.threads = std::stoi(line.substr(8));
        }
    }
    if (!haveRss)
        return std::nullopt;  // a zombie
    std::error_code error;
    // With the error_code overloads, a process that exits during the walk stops the count instead
    // of throwing, and a directory that cannot be opened gives 0.
    for (std::filesystem::directory_iterator it(dir / "fd", error), end; !error && it != end; it.increment(error))
        ++sample.fds;
    return sample;
}

std::optional<double> growthPerHour(const std::vector<ProcessSample>& samples, double fromSeconds,
                                    double (*value)(const ProcessSample&))
{
    double n = 0, sumT = 0, sumR = 0, sumTT = 0, sumTR = 0;
    for (const ProcessSample& s : samples) {
        if (s.seconds < fromSeconds)
            continue;
        n += 1;
        sumT += s.seconds;
        sumR += value(s);
        sumTT += s.seconds * s.seconds;
        sumTR += s.seconds * value(s);
    }
    // Zero when the samples share one time, where no slope exists. Samples (0 s, 10) and (3600 s,
    // 12) give 12960000 here and 7200 above the line, so 2 per hour.
    const double denominator = n * sumTT - sumT * sumT;
    if (n < 2 || denominator <= 0)
        return std::nullopt;
    return (n * sumTR - sumT * sumR) / denominator * 3600.0;
}

}  // namespace tavix::bench
