#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace tavix::base {

void UniqueFd::reset(int fd) noexcept
{
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_)
        ::close(old);
}

int UniqueFd::close() noexcept
{
    const int old = std::exchange(fd_, -1);
    if (old < 0)
        return 0;
    // Never retried on EINTR: on Linux the descriptor is gone either way.
    return ::close(old) == 0 ? 0 : errno;
}

}  // namespace tavix::base
