#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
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
// The file grows with every append; a rewrite replaces it with the records
// still wanted, and a crash or power cut at any moment of it leaves either
// the old records or the new ones (with the appends made meanwhile):
// - Through a new file "<name>.tmp-XXXXXX" beside the real one, flushed and
//   renamed over it, then the directory flushed. The new file is the one
//   held open from then on, so no later append can go to the replaced file.
//   A crash may leave the new file behind; `open` removes it.
// - In place where the directory refuses a new file (EACCES, EPERM, EROFS) or
//   the rename (EBUSY: a bind-mounted file; EXDEV): the new records are first
//   appended as one framed copy, marked as such and flushed; then written
//   over the start of the file, flushed, and the file cut to them. `open`
//   finds a copy that a crash left whole and finishes the job; a copy cut
//   short is dropped like any torn record.
//
// A rewrite can run beside appends: `startRewrite` and `finishRewrite` are
// quick, while the slow part (writing and flushing the new file) is
// `Rewrite::write`, which touches only the Rewrite. Appends made between the
// start and the finish are carried over into the new file. In place, all the
// work is done by `finishRewrite`.
//
// Not thread-safe: one owner uses the Journal at a time (a Rewrite may be
// written by another thread meanwhile).
class Journal {
public:
    // Opens the journal at `path` (symbolic links followed), creating it with
    // mode 0600 when missing, and reads its whole records into `records`. A
    // torn or garbled tail, or whatever lies past `maxBytes`, is dropped from
    // the file; a rewrite cut short by a crash is finished or dropped (see
    // above), and the new files of rewrites that a crash left are removed.
    // Errors name the call and the file.
    [[nodiscard]] static Result<Journal> open(const std::filesystem::path& path, std::size_t maxBytes,
                                              std::vector<std::string>& records);

    // Appends one record and flushes it to disk. On failure the file is cut
    // back to its earlier end, so no partial record stays; where even that
    // cut fails, the error says so and the next append cuts the file first
    // (and fails, writing nothing, while it cannot).
    // A record may not begin with the bytes that mark a rewrite's copy
    // (a 0xFF byte followed by "TAVIX-REWRITE"); such a record is refused
    // (EINVAL).
    [[nodiscard]] Status append(std::string_view record);

    // A rewrite under way: holds the new file and its content.
    class Rewrite {
    public:
        Rewrite(Rewrite&& other) noexcept;
        Rewrite& operator=(Rewrite&&) = delete;
        Rewrite(const Rewrite&) = delete;
        ~Rewrite();

        // Writes `records` to the new file and flushes it (in place: only
        // keeps them for the finish). Call it once.
        [[nodiscard]] Status write(const std::vector<std::string>& records);

    private:
        friend class Journal;
        Rewrite() = default;

        std::string path_;  // of the new file; empty in place
        UniqueFd fd_;
        std::string content_;
        mode_t mode_ = 0600;
        uid_t owner_ = 0;
        gid_t group_ = 0;
        bool written_ = false;
        std::optional<Error> failed_;
    };

    // Starts a rewrite: from now on appends are also kept for the new file.
    // One rewrite at a time.
    [[nodiscard]] Result<Rewrite> startRewrite();
    // Puts the rewritten records in place with the appends made since the
    // start. On failure the journal goes on in its old file, whole.
    [[nodiscard]] Status finishRewrite(Rewrite rewrite);

    // The three steps at once: replaces the file's content with `records`.
    [[nodiscard]] Status rewrite(const std::vector<std::string>& records);

    // The file's size in bytes, as far as this owner wrote or read it.
    std::size_t size() const { return size_; }

    // The bytes of one framed record, as append writes them.
    static std::string frame(std::string_view record);

private:
    Journal(std::filesystem::path path, UniqueFd fd, std::size_t size);
    [[nodiscard]] Status rewriteInPlace(const std::string& content);
    [[nodiscard]] Status finishThroughNewFile(Rewrite& rewrite, const std::string& appended);
    [[nodiscard]] Status cutToKnownEnd();

    std::filesystem::path path_;
    UniqueFd fd_;
    std::size_t size_ = 0;
    // A failed append left bytes past size_ that could not be cut off.
    bool tailPastKnownEnd_ = false;
    // While a rewrite is under way: the frames appended since its start.
    std::optional<std::string> appendedSinceRewrite_;
    bool announcedInPlace_ = false;
};

}  // namespace tavix::base
