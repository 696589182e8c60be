#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

// Small file operations shared by the writers of state files and journals.
//
// Reentrant.
namespace tavix::base {

// Writes all of `data` at `offset` on: 0, or the failing call's errno (EIO
// for a write that made no progress, as a full disk can).
[[nodiscard]] int writeAllAt(int fd, std::string_view data, off_t offset);

// Up to `limit` bytes from the start of the open file `fd`; errors name
// `name`.
[[nodiscard]] Result<std::string> readUpTo(int fd, std::size_t limit, std::string_view name);

// The largest settings or list file read whole (".env", "tavix.conf", the
// allow-list): such files hold a few hundred bytes; anything near this is not
// one of them.
inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;

// The whole content of the file at `path` (symlinks followed; never made the
// controlling terminal): the open's or the read's error, or EFBIG when the
// file holds more than `limit` bytes, so that a wrong or endless file (a
// device, a FIFO fed forever) costs no more than `limit` bytes of memory.
[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& path, std::size_t limit = kSmallFileLimit);

// Flushes the directory that holds `file`, so that a file created or
// renamed there stays after a power cut. Best effort: some file systems
// refuse to flush a directory (EINVAL), and the entry is in place anyway.
void syncDirectory(const std::filesystem::path& file);

}  // namespace tavix::base
