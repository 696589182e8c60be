/*
 * Wraps the POSIX read, write and flush calls in loops that carry on after short transfers and
 * retry when a signal interrupts them (EINTR). The positioned calls work on a descriptor the
 * caller keeps open, while readFile and syncDirectory open their own and release it on every
 * return path.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/system_error.h"
#include "base/unique_fd.h"

namespace tavix::base {

int writeAllAt(int fd, std::string_view data, off_t offset)
{
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        // After a short write both move on together: 10 bytes at offset 100 with 4 written leave 6
        // for offset 104.
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return 0;
}

Result<std::string> readUpTo(int fd, std::size_t limit, std::string_view name)
{
    std::string content;
    char buffer[16384];
    while (content.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - content.size());
        // The bytes gathered so far are also the next offset, so the descriptor's own position is
        // neither used nor moved.
        const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(content.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(systemError("read", name, errno));
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

Result<std::string> readFile(const std::filesystem::path& path, std::size_t limit)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.isValid())
        return fail(systemError("open", path.native(), errno));
    // read, not pread: a FIFO or a character device has no offsets.
    std::string content;
    char buffer[16384];
    while (content.size() <= limit) {
        // Asks for one byte past the limit to tell a full file from an oversized one: with limit
        // 10, a 10-byte file ends at the next read, an 11th byte ends the loop with EFBIG.
        const std::size_t want = std::min(sizeof buffer, limit + 1 - content.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(systemError("read", path.native(), errno));
        if (got == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return fail(systemError("read", path.native(), EFBIG));
}

void syncDirectory(const std::filesystem::path& file)
{
    const std::filesystem::path directory = file.parent_path();
    // A bare file name has an empty parent path, which open would reject.
    UniqueFd fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.isValid())
        (void)::fsync(fd.get());
}

}  // namespace tavix::base
