#include "peripheral/print_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "peripheral/peripheral.h"

namespace tavix::peripheral {
namespace {

// Names tried per job before giving up: far more than jobs can start in one
// millisecond, few enough that a /tmp full of planted names ends quickly.
constexpr int kMaxAttempts = 1000;

std::int64_t systemClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string lowerFirst(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace

base::Result<PrintFile> PrintFile::create(std::string_view payload, const PrintFileOptions& options)
{
    std::int64_t ms = options.clockMs ? options.clockMs() : systemClockMs();
    std::string base = options.directory + "/" + std::to_string(ms);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::string path = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            int error = errno;
            if (error == EEXIST)
                continue;
            return base::fail("open " + path + ": " + lowerFirst(std::strerror(error)), error);
        }
        PrintFile file(fd, std::move(path));
        // The outcome of the write is not examined: a short file still goes
        // to the spooler, as whatever it holds.
        const char* data = payload.data();
        std::size_t left = payload.size();
        while (left > 0) {
            ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return file;
    }
    return base::fail("open " + base + ": no free name", EEXIST);
}

PrintFile::PrintFile(PrintFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {}))
{
}

PrintFile::~PrintFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!path_.empty())
        removeFile(path_);
}

}  // namespace tavix::peripheral
