#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tavix::base {

// One writer for small state files (a few KiB that must survive crashes and
// power cuts, such as the agent's "tavix.conf"). It works on the real file:
// a symbolic link at `path` (or a chain of them) is followed, the link itself
// stays, and every step happens in the directory of the file the link names.
//
// Replacing an existing file:
// - Atomically where the directory allows it: the content goes to a new
//   temporary file "<name>.tmp-XXXXXX" beside the real file (created 0600,
//   never an existing one), is flushed to disk, gets the old file's mode and,
//   where permitted, its owner, and is renamed over the file; then the
//   directory is flushed. A crash at any moment leaves the old or the new
//   content whole (a crash may leave the temporary file; see
//   removeStateFileTemporaries).
// - In place where the directory does not allow it: when the temporary file
//   cannot be created there (EACCES, EPERM, EROFS: e.g. a service user that
//   may write the file but not its directory) or cannot be renamed over the
//   file (EBUSY: the file is a mount point, as a single-file bind mount is;
//   EXDEV), the file itself is truncated, written and flushed. Not crash-safe,
//   but the only way the write can happen there. The first time in the
//   process this happens, one line says so in the log.
// - Every other failure (no space, I/O errors, ...) leaves the old content
//   and is reported.
//
// Creating a file (WriteFlags::kCreate, when nothing exists at the real path;
// a dangling link creates its target): the content goes to a temporary file
// as above, which is then moved into place only if the name is still free
// (renameat2 RENAME_NOREPLACE; link() where that is not supported; where the
// file system has neither (no hard links: vfat, many FUSE mounts), a plain
// rename once the name is seen free). Where the directory refuses a temporary
// file, the file is created directly (O_EXCL) and written.
//
// Reentrant; writers of the same file must be serialised by the caller.

enum class WriteFlags : unsigned {
    kNone = 0,
    // Create the file when it does not exist (else a missing file fails with
    // ENOENT). With `kExclusive`, an existing file fails with EEXIST and is
    // left alone.
    kCreate = 1u << 0,
    kExclusive = 1u << 1,
};

constexpr WriteFlags operator|(WriteFlags a, WriteFlags b)
{
    return static_cast<WriteFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

constexpr bool hasFlag(WriteFlags flags, WriteFlags flag)
{
    return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
}

struct StateFileError {
    Error error;
    // False: the file holds its old content (or, when it was being created,
    // does not exist). True: the failure came while writing the file itself
    // (in place, or a new file created directly), so it may hold part of the
    // new content.
    bool fileChanged = false;
};

using StateFileStatus = std::expected<void, StateFileError>;

// Replaces the content of the file at `path` with `content` (see above). A
// file created new gets `mode` (whatever the umask). Error texts name the
// failed call and the real file: "open /etc/tavix/tavix.conf: permission
// denied".
[[nodiscard]] StateFileStatus writeStateFile(const std::filesystem::path& path, std::string_view content,
                                             WriteFlags flags = WriteFlags::kNone, mode_t mode = 0600);

// The file a state file's path names: symbolic links followed (at most 40),
// relative link targets taken from the link's directory. The last link's
// target is returned even when it does not exist (a dangling link).
[[nodiscard]] Result<std::filesystem::path> resolveStateFile(const std::filesystem::path& path);

// Removes the temporary files "<name>.tmp-*" that a writer killed before its
// rename left beside the real file of `path` (they may hold secrets). Call it
// only while no writer of that file runs, e.g. at start-up. Returns how many
// were removed.
std::size_t removeStateFileTemporaries(const std::filesystem::path& path);

namespace detail {
// Test seam: while set, the writer acts as on a file system that supports
// neither renameat2's RENAME_NOREPLACE (EINVAL) nor hard links (EPERM).
void simulateNoLinkFileSystem(bool on);
}  // namespace detail

}  // namespace tavix::base
