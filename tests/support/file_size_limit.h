#pragma once

#include <sys/resource.h>

#include <csignal>

namespace tavix::test {

// Lowers the process's file size limit for its lifetime (SIGXFSZ ignored), so
// that writes past `bytes` fail with EFBIG as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_ {};
    sighandler_t handler_ = SIG_DFL;
};

}  // namespace tavix::test
