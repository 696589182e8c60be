#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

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
// and holds the payload's bytes. Destroying the owner closes the file and
// then removes it (removeFile, which logs a failure).
//
// Move-only; one owner per job.
class PrintFile {
public:
    // Errors: "open <path>: <reason>" for the first name that could not be
    // created for another reason than being taken, or when no free name was
    // found among many.
    [[nodiscard]] static base::Result<PrintFile> create(std::string_view payload,
                                                        const PrintFileOptions& options = {});

    PrintFile(PrintFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
    PrintFile& operator=(PrintFile&&) = delete;
    PrintFile(const PrintFile&) = delete;
    ~PrintFile();

    const std::string& path() const { return path_; }

private:
    PrintFile(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    base::UniqueFd fd_;
    std::string path_;  // empty once moved from
};

}  // namespace tavix::peripheral
