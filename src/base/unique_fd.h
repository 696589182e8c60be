#pragma once

#include <utility>

namespace tavix::base {

// Owns one file descriptor and closes it when it goes away. Move-only: the
// descriptor has exactly one owner at a time; a moved-from owner holds none.
// An owner of -1 (or any negative value) holds nothing.
//
// Not thread-safe: one owner is used by one thread at a time (the descriptor
// itself may of course be used by several threads through get()).
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool isValid() const noexcept { return fd_ >= 0; }

    // Gives up ownership: the caller now closes the descriptor.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the held descriptor (if any) and takes `fd` instead. A failing
    // close is ignored; call close() where its outcome matters.
    void reset(int fd = -1) noexcept;

    // Closes the held descriptor now: 0 on success (also when none was
    // held), else the close's errno. The owner holds nothing afterwards,
    // whatever the outcome (Linux frees the descriptor even on failure).
    int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace tavix::base
