#include "peripheral/print_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/system_error.h"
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

}  // namespace

base::Result<PrintFile> PrintFile::create(std::string_view payload, const PrintFileOptions& options)
{
    std::int64_t ms = options.clockMs ? options.clockMs() : systemClockMs();
    std::string base = options.directory + "/" + std::to_string(ms);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::string path = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.isValid()) {
            int error = errno;
            if (error == EEXIST)
                continue;
            return base::fail(base::systemError("open", path, error));
        }
        const int descriptor = fd.get();
        PrintFile file(std::move(fd), std::move(path));
        // The outcome of the write is not examined: a short file still goes
        // to the spooler, as whatever it holds.
        const char* data = payload.data();
        std::size_t left = payload.size();
        while (left > 0) {
            ssize_t n = ::write(descriptor, data, left);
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

PrintFile::~PrintFile()
{
    // Closed first, then removed.
    fd_.reset();
    if (!path_.empty())
        removeFile(path_);
}

}  // namespace tavix::peripheral
