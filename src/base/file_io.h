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

// Flushes the directory that holds `file`, so that a file created or
// renamed there stays after a power cut. Best effort: some file systems
// refuse to flush a directory (EINVAL), and the entry is in place anyway.
void syncDirectory(const std::filesystem::path& file);

}  // namespace tavix::base
