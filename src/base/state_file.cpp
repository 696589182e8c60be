#include "base/state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/file_io.h"
#include "base/log.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

namespace tavix::base {
namespace {

constexpr int kMaxLinks = 40;

std::atomic<bool> simulatedNoLinks{false};
std::atomic<bool> inPlaceAnnounced{false};

StateFileError failure(std::string_view op, const std::filesystem::path& path, int errnum, bool changed)
{
    return StateFileError{systemError(op, path.native(), errnum), changed};
}

std::unexpected<StateFileError> failed(std::string_view op, const std::filesystem::path& path, int errnum,
                                       bool changed = false)
{
    return std::unexpected(failure(op, path, errnum, changed));
}

bool directoryRefuses(int errnum)
{
    return errnum == EACCES || errnum == EPERM || errnum == EROFS;
}

bool renameImpossibleHere(int errnum)
{
    return errnum == EBUSY || errnum == EXDEV;
}

// A temporary file beside `target`, removed when it goes away unless kept.
class Temporary {
public:
    explicit Temporary(const std::filesystem::path& target) : path_(target.native() + ".tmp-XXXXXX")
    {
        fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
        if (!fd_.isValid())
            error_ = errno;
    }
    ~Temporary()
    {
        fd_.reset();
        if (!kept_ && error_ == 0)
            ::unlink(path_.c_str());
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    int close() { return fd_.close(); }
    void keep() { kept_ = true; }

    // Writes `content`, gives the file `mode` (and the owner, where permitted
    // and different) and flushes it: 0, or the failing call's errno with its
    // name in `op`.
    int fill(std::string_view content, mode_t mode, const struct stat* owner, std::string_view& op)
    {
        if (int e = writeAllAt(fd(), content, 0)) {
            op = "write";
            return e;
        }
        if (::fchmod(fd(), mode & 07777) != 0) {
            op = "chmod";
            return errno;
        }
        if (owner != nullptr && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid())) {
            // Keeping the owner is a courtesy: an unprivileged writer may not.
            // (Tested rather than cast to void: with _FORTIFY_SOURCE, as
            // Debian's package builds use, glibc marks fchown's result as
            // one that must be used.)
            if (::fchown(fd(), owner->st_uid, owner->st_gid) != 0) {
            }
        }
        if (::fsync(fd()) != 0) {
            op = "sync";
            return errno;
        }
        if (int e = close()) {
            op = "close";
            return e;
        }
        return 0;
    }

private:
    std::string path_;
    UniqueFd fd_;
    int error_ = 0;
    bool kept_ = false;
};

void announceInPlace(const std::filesystem::path& file, const std::string& why)
{
    if (!inPlaceAnnounced.exchange(true))
        log::line(file.native() + ": cannot replace the file atomically (" + why + "); rewriting it in place");
}

// Rewrites the open file `fd` with `content`: written over the old content
// from the start, then cut to its length and flushed. Overwriting before
// cutting needs no new space where the new content is not longer.
StateFileStatus rewriteInPlace(int fd, const std::filesystem::path& file, std::string_view content)
{
    if (int e = writeAllAt(fd, content, 0))
        return failed("write", file, e, true);
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
        return failed("truncate", file, errno, true);
    if (::fsync(fd) != 0)
        return failed("sync", file, errno, true);
    return {};
}

// Creates `file` directly (never replacing) and writes it.
StateFileStatus createDirectly(const std::filesystem::path& file, std::string_view content, mode_t mode)
{
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode & 07777));
    if (!fd.isValid())
        return failed("open", file, errno);
    if (::fchmod(fd.get(), mode & 07777) != 0)
        return failed("chmod", file, errno, true);
    if (auto written = rewriteInPlace(fd.get(), file, content); !written)
        return written;
    if (int e = fd.close())
        return failed("close", file, e, true);
    syncDirectory(file);
    return {};
}

int renameNoReplace(const char* from, const char* to)
{
    if (simulatedNoLinks.load()) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int hardLink(const char* from, const char* to)
{
    if (simulatedNoLinks.load()) {
        errno = EPERM;
        return -1;
    }
    return ::link(from, to);
}

StateFileStatus createNew(const std::filesystem::path& file, std::string_view content, mode_t mode)
{
    Temporary temporary(file);
    if (temporary.error() != 0) {
        if (directoryRefuses(temporary.error()))
            return createDirectly(file, content, mode);
        return failed("open", file, temporary.error());
    }
    std::string_view op;
    if (int e = temporary.fill(content, mode, nullptr, op))
        return failed(op, file, e);

    // Moved into place only while the name is free: a file that appeared
    // meanwhile is never replaced.
    if (renameNoReplace(temporary.path().c_str(), file.c_str()) == 0) {
        temporary.keep();
        syncDirectory(file);
        return {};
    }
    int e = errno;
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
        // No RENAME_NOREPLACE here: a hard link is as safe.
        if (hardLink(temporary.path().c_str(), file.c_str()) == 0) {
            syncDirectory(file);
            return {};
        }
        e = errno;
        if (e == EPERM || e == ENOTSUP || e == ENOSYS || e == EMLINK) {
            // No hard links either (vfat, many FUSE mounts): a plain rename
            // once the name is seen free. Only a file created in the moment
            // between the check and the rename would be replaced; creation
            // happens once, at start-up, by the file's only writer.
            struct stat info {};
            if (::lstat(file.c_str(), &info) == 0)
                return failed("create", file, EEXIST);
            if (::rename(temporary.path().c_str(), file.c_str()) == 0) {
                temporary.keep();
                syncDirectory(file);
                return {};
            }
            e = errno;
        }
    }
    return failed("create", file, e);
}

}  // namespace

Result<std::filesystem::path> resolveStateFile(const std::filesystem::path& path)
{
    std::filesystem::path file = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return file;
            return fail(systemError("stat", file.native(), errno));
        }
        if (!S_ISLNK(info.st_mode))
            return file;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
        if (n < 0)
            return fail(systemError("readlink", file.native(), errno));
        target.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(target);
        file = next.is_absolute() ? next : file.parent_path() / next;
    }
    return fail(systemError("open", path.native(), ELOOP));
}

StateFileStatus writeStateFile(const std::filesystem::path& path, std::string_view content, WriteFlags flags,
                               mode_t mode)
{
    auto resolved = resolveStateFile(path);
    if (!resolved)
        return std::unexpected(StateFileError{resolved.error(), false});
    const std::filesystem::path& file = *resolved;

    // The file must be there and writable; opening it for writing changes
    // nothing yet.
    UniqueFd existing(::open(file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!existing.isValid()) {
        const int e = errno;
        if (e != ENOENT || !hasFlag(flags, WriteFlags::kCreate))
            return failed("open", file, e);
        auto created = createNew(file, content, mode);
        if (!created && created.error().error.systemErrno() == EEXIST && !hasFlag(flags, WriteFlags::kExclusive))
            return writeStateFile(path, content, flags, mode);  // appeared meanwhile: replace it
        return created;
    }
    if (hasFlag(flags, WriteFlags::kExclusive))
        return failed("create", file, EEXIST);
    struct stat old {};
    if (::fstat(existing.get(), &old) != 0)
        return failed("stat", file, errno);

    Temporary temporary(file);
    if (temporary.error() != 0) {
        if (!directoryRefuses(temporary.error()))
            return failed("open", file, temporary.error());
        announceInPlace(file, systemCallError("create", temporary.path(), temporary.error()));
        return rewriteInPlace(existing.get(), file, content);
    }
    std::string_view op;
    if (int e = temporary.fill(content, old.st_mode, &old, op))
        return failed(op, file, e);
    if (::rename(temporary.path().c_str(), file.c_str()) != 0) {
        const int e = errno;
        if (!renameImpossibleHere(e))
            return failed("rename", file, e);
        announceInPlace(file, systemCallError("rename", file.native(), e));
        return rewriteInPlace(existing.get(), file, content);
    }
    temporary.keep();
    syncDirectory(file);
    return {};
}

std::size_t removeStateFileTemporaries(const std::filesystem::path& path)
{
    auto resolved = resolveStateFile(path);
    if (!resolved)
        return 0;
    const std::filesystem::path directory = resolved->parent_path().empty() ? "." : resolved->parent_path();
    const std::string prefix = resolved->filename().native() + ".tmp-";
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(prefix) || name.size() == prefix.size())
            continue;
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == std::filesystem::file_type::regular &&
            ::unlink(it->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

namespace detail {
void simulateNoLinkFileSystem(bool on)
{
    simulatedNoLinks.store(on);
}
}  // namespace detail

}  // namespace tavix::base
