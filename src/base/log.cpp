/*
 * Stamps each log message with the local time and hands it to one destination, all under a single
 * mutex that also guards the chosen sink, the system log connection, the test sink and the kept
 * failures. The public logging calls meet in `write`, which keeps failure lines first, then gives
 * the message to the test sink if one is set, or else the finished line to `writeLocked`. A line
 * the system log does not take goes to standard error instead.
 */
#include "base/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace tavix::base::log {
namespace {

enum class Sink { kStderr, kStdout, kSystemLog };

struct SystemLog {
    std::string tag;
    int priority = 0;
    UniqueFd fd;
    int socketType = SOCK_DGRAM;
    std::string path;
};

Mutex mutex;
Sink sink GUARDED_BY(mutex) = Sink::kStderr;
SystemLog systemLog GUARDED_BY(mutex);
LineSink testSink GUARDED_BY(mutex);
// The most recent failure lines as written, oldest first.
std::deque<std::string> failures GUARDED_BY(mutex);

constexpr const char* kSystemLogPaths[] = {"/dev/log", "/var/run/syslog", "/var/run/log"};

// Gives an invalid descriptor on any failure. The type must match the listening socket's, or
// connect fails, which is why the caller tries both.
UniqueFd connectUnix(const std::string& path, int type)
{
    sockaddr_un address{};
    // The terminating zero must fit too: with the 108 bytes Linux has here, a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof(address.sun_path))
        return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd.isValid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return {};
    return fd;
}

// Tries each well-known socket, datagram first.
bool connectSystemLog() REQUIRES(mutex)
{
    for (const char* path : kSystemLogPaths) {
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            UniqueFd fd = connectUnix(path, type);
            if (fd.isValid()) {
                systemLog.fd = std::move(fd);
                systemLog.socketType = type;
                systemLog.path = path;
                return true;
            }
        }
    }
    return false;
}

// A stream socket may take only part of the data, so the loop sends the rest from where the last
// call stopped. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
// could end the process.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: LINE\n", the local syslog socket format.
bool sendToSystemLog(const std::string& text) REQUIRES(mutex)
{
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
    std::string message;
    message.reserve(64 + systemLog.tag.size() + text.size());
    message.append("<").append(std::to_string(systemLog.priority)).append(">").append(stamp).append(" ");
    message.append(systemLog.tag).append("[").append(std::to_string(::getpid())).append("]: ").append(text);
    // Without an open socket this goes straight on to the reconnect below.
    if (systemLog.fd.isValid() && writeAll(systemLog.fd.get(), message.data(), message.size()))
        return true;
    // The daemon may have restarted: reconnect once and retry.
    systemLog.fd.reset();
    return connectSystemLog() && writeAll(systemLog.fd.get(), message.data(), message.size());
}

void writeLocked(const std::string& text) REQUIRES(mutex)
{
    switch (sink) {
    case Sink::kStdout:
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    case Sink::kSystemLog:
        if (sendToSystemLog(text))
            return;
        // The line is not lost, and `sink` stays as it is, so the next line tries the system log
        // again.
        [[fallthrough]];
    case Sink::kStderr:
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return;
    }
}

}  // namespace

std::string timestampPrefix()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%Y/%m/%d %H:%M:%S ", &local);
    return buffer;
}

bool useSystemLog(std::string tag, int priority)
{
    MutexLock lock(mutex);
    // Connecting comes first, so a failure leaves the sink, tag and priority as they were.
    if (!connectSystemLog())
        return false;
    systemLog.tag = std::move(tag);
    systemLog.priority = priority;
    sink = Sink::kSystemLog;
    return true;
}

void useStdout()
{
    MutexLock lock(mutex);
    sink = Sink::kStdout;
}

void useStderr()
{
    MutexLock lock(mutex);
    sink = Sink::kStderr;
}

LineSink useSinkForTesting(LineSink taker)
{
    MutexLock lock(mutex);
    return std::exchange(testSink, std::move(taker));
}

namespace {

// Formats twice: first to measure, then to fill. The measuring pass uses a copy because it
// consumes its va_list. For "%d jobs" with 12 it returns 7, and the second call gets 8 to have
// room for the terminating zero. A formatting error gives an empty string.
std::string formatted(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void write(std::string_view message, bool reportsFailure)
{
    if (!message.empty() && message.back() == '\n')
        message.remove_suffix(1);
    MutexLock lock(mutex);
    // The prefix is taken under the lock, so the kept lines stay in the order
    // of their time stamps.
    std::string text = timestampPrefix();
    text.append(message);
    if (reportsFailure) {
        // Dropping the oldest before adding keeps the list at 20 at most.
        if (failures.size() == kKeptFailures)
            failures.pop_front();
        failures.push_back(text);
    }
    if (testSink) {
        // The mutex is held and not recursive, so logging from here would deadlock.
        testSink(message);
        return;
    }
    text.push_back('\n');
    writeLocked(text);
}

}  // namespace

void line(std::string_view message)
{
    write(message, false);
}

// The text is built before `write` takes the mutex, so formatting holds up no other thread.
void printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    write(text, false);
}

void failure(std::string_view message)
{
    write(message, true);
}

void failuref(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    write(text, true);
}

std::vector<std::string> recentFailures()
{
    MutexLock lock(mutex);
    // A copy made under the lock, unaffected by later failures.
    return {failures.begin(), failures.end()};
}

void clearRecentFailuresForTesting()
{
    MutexLock lock(mutex);
    failures.clear();
}

}  // namespace tavix::base::log
