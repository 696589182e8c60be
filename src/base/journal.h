#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tavix::base {

// An append-only file of records that a crash or a power cut cannot tear:
// each append is one write of a framed record (its length and CRC-32 first)
// followed by fdatasync, so what the call reported written is on disk, and a
// record cut short by a power cut (or garbled) is recognised on reading and
// cut off, with everything after it. Meant for a few small records per
// minute on flash storage: each append writes only its own bytes.
//
// The file grows with every append; `rewrite` replaces it with the records
// still wanted, through the state-file writer (atomically where the
// directory allows it).
//
// Not thread-safe: one owner uses it at a time.
class Journal {
public:
    // Opens the journal at `path` (symbolic links followed), creating it with
    // mode 0600 when missing, and reads its whole records into `records`. A
    // torn or garbled tail, or whatever lies past `maxBytes`, is dropped from
    // the file. Errors name the call and the file.
    [[nodiscard]] static Result<Journal> open(const std::filesystem::path& path, std::size_t maxBytes,
                                              std::vector<std::string>& records);

    // Appends one record and flushes it to disk. On failure the file is cut
    // back to its earlier end, so no partial record stays; where even that
    // cut fails, the error says so and the next append cuts the file first
    // (and fails, writing nothing, while it cannot).
    [[nodiscard]] Status append(std::string_view record);

    // Replaces the file's content with `records`.
    [[nodiscard]] Status rewrite(const std::vector<std::string>& records);

    // The file's size in bytes, as far as this owner wrote or read it.
    std::size_t size() const { return size_; }

    // The bytes of one framed record, as append writes them.
    static std::string frame(std::string_view record);

private:
    Journal(std::filesystem::path path, UniqueFd fd, std::size_t size);
    [[nodiscard]] Status reopen();
    [[nodiscard]] Status cutToKnownEnd();

    std::filesystem::path path_;
    UniqueFd fd_;
    std::size_t size_ = 0;
    // A failed append left bytes past size_ that could not be cut off.
    bool tailPastKnownEnd_ = false;
};

}  // namespace tavix::base
