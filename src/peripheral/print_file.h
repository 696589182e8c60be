#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tavix::peripheral {

// Where and when print files are made; tests point them elsewhere.
struct PrintFileOptions {
    std::string directory = "/tmp";
    // Wall-clock milliseconds since the Unix epoch; the system clock when empty.
    std::function<std::int64_t()> clockMs;
};

// The temporary file of one print job: "<directory>/<ms>" with the current
// time in milliseconds, or, when that name is taken (another job of the same
// millisecond, or any file or link left there), "<directory>/<ms>-<n>" with
// the smallest free n. The file is always created new (O_EXCL; a planted
// link is never followed), read-write, with the bits 0666 under the umask,
// and holds the whole payload, closed, once create() returns: a file that
// could not take all of it is never handed out. Destroying the owner removes
// the file (removeFile, which logs a failure).
//
// Move-only; one owner per job.
class PrintFile {
public:
    // Errors: "open <path>: <reason>" for the first name that could not be
    // created for another reason than being taken, or when no free name was
    // found among many; "write <path>: <reason>" when the payload could not
    // be written whole (a full disk, a file size limit) and "close <path>:
    // <reason>" when closing reported an error. After a write or close error
    // the file is already removed.
    [[nodiscard]] static base::Result<PrintFile> create(std::string_view payload, const PrintFileOptions& options = {});

    PrintFile(PrintFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrintFile& operator=(PrintFile&&) = delete;
    PrintFile(const PrintFile&) = delete;
    ~PrintFile();

    const std::string& path() const { return path_; }

private:
    explicit PrintFile(std::string path) : path_(std::move(path)) {}

    std::string path_;  // empty once moved from
};

}  // namespace tavix::peripheral
