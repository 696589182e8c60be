#include "peripheral/print_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/system_error.h"
#include "base/unique_fd.h"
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
        // A file that does not hold the whole payload must not reach the
        // spooler: on a full disk the receipt would be lost while the
        // requester hears "OK". A short or failed write, and a failed close
        // (where a file system reports a late write error), fail the job; the
        // partial file goes when `file` does.
        PrintFile file(std::move(path));
        auto failWith = [&fd](base::Error error) {
            fd.reset();  // closed first, then removed with `file`
            return base::fail(std::move(error));
        };
        const char* data = payload.data();
        std::size_t left = payload.size();
        while (left > 0) {
            ssize_t n = ::write(fd.get(), data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return failWith(base::systemError("write", file.path(), errno));
            if (n == 0)
                return failWith(base::systemError("write", file.path(), ENOSPC));
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        // lpr reads the file by its path: it is closed before it is handed over.
        if (int error = fd.close(); error != 0)
            return failWith(base::systemError("close", file.path(), error));
        return file;
    }
    return base::fail(base::Error::system("open " + base + ": no free name", EEXIST));
}

PrintFile::~PrintFile()
{
    if (!path_.empty())
        removeFile(path_);
}

}  // namespace tavix::peripheral
