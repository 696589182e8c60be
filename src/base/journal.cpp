#include "base/journal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/state_file.h"
#include "base/system_error.h"

namespace tavix::base {
namespace {

// Frame: the record's length (4 bytes, little-endian), the CRC-32 of the
// length bytes and the record (4 bytes, little-endian), the record. The CRC
// covers the length so that a run of zero bytes (a file extended but never
// written before a power cut) is no valid empty record.
constexpr std::size_t kFrameHeader = 8;

// A rewrite in place first appends its new content as one framed record
// that begins with this mark, followed by a footer that says where that
// record starts: the mark's tag, the offset (8 bytes, little-endian) and the
// CRC-32 of those 12 bytes. The footer finds the copy when the start of the
// file is being overwritten; the mark, when the footer did not reach the disk.
constexpr std::string_view kRewriteMark{"\xffTAVIX-REWRITE", 14};
constexpr std::string_view kFooterTag{"TVXR", 4};
constexpr std::size_t kFooterSize = 16;

std::string footer(std::uint64_t offset)
{
    std::string out(kFooterTag);
    appendLittleEndian32(out, static_cast<std::uint32_t>(offset));
    appendLittleEndian32(out, static_cast<std::uint32_t>(offset >> 32));
    appendLittleEndian32(out, crc32(out));
    return out;
}

// `length` bytes at `offset`, or nothing when they cannot all be read.
std::optional<std::string> readAt(int fd, std::uint64_t offset, std::size_t length)
{
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// The payload of the whole frame at the start of `in`, or nothing when
// there is none there (too short, too long, or garbled).
std::optional<std::string_view> frameAt(std::string_view in, std::size_t maxBytes)
{
    if (in.size() < kFrameHeader)
        return std::nullopt;
    const std::uint32_t length = readLittleEndian32(in.substr(0, 4));
    if (length > maxBytes || in.size() - kFrameHeader < length)
        return std::nullopt;
    const std::string_view payload = in.substr(kFrameHeader, length);
    if (crc32(payload, crc32(in.substr(0, 4))) != readLittleEndian32(in.substr(4, 4)))
        return std::nullopt;
    return payload;
}

// The whole frames at the start of `in`, up to `maxBytes` of them, into
// `records`; returns how many bytes they take. Stops at a rewrite's copy,
// which it hands back in `copy` (its frames, without the mark).
std::size_t readFrames(std::string_view in, std::size_t maxBytes, std::vector<std::string>& records,
                       std::optional<std::string_view>& copy)
{
    std::size_t valid = 0;
    while (std::optional<std::string_view> payload = frameAt(in, maxBytes)) {
        if (valid + kFrameHeader + payload->size() > maxBytes)
            break;
        if (payload->starts_with(kRewriteMark)) {
            copy = payload->substr(kRewriteMark.size());
            break;
        }
        records.emplace_back(*payload);
        valid += kFrameHeader + payload->size();
        in.remove_prefix(kFrameHeader + payload->size());
    }
    return valid;
}

// The new content of a rewrite in place that a crash interrupted after its
// copy was whole, found through the footer at the end of the file.
std::optional<std::string> copyBeforeFooter(int fd, std::uint64_t fileSize, std::size_t maxBytes)
{
    if (fileSize < kFooterSize + kFrameHeader + kRewriteMark.size())
        return std::nullopt;
    const std::uint64_t footerAt = fileSize - kFooterSize;
    std::optional<std::string> tail = readAt(fd, footerAt, kFooterSize);
    if (!tail || !tail->starts_with(kFooterTag) || readLittleEndian32(tail->substr(12)) != crc32(tail->substr(0, 12)))
        return std::nullopt;
    const std::uint64_t at = readLittleEndian32(tail->substr(4)) | std::uint64_t{readLittleEndian32(tail->substr(8))}
                                                                       << 32;
    if (at >= footerAt || footerAt - at > maxBytes + kFrameHeader)
        return std::nullopt;
    std::optional<std::string> bytes = readAt(fd, at, static_cast<std::size_t>(footerAt - at));
    if (!bytes)
        return std::nullopt;
    std::optional<std::string_view> payload = frameAt(*bytes, maxBytes);
    if (!payload || kFrameHeader + payload->size() != bytes->size() || !payload->starts_with(kRewriteMark))
        return std::nullopt;
    return std::string(payload->substr(kRewriteMark.size()));
}

// Writes `content` over the start of the file, flushes it and cuts the file
// to it: the last step of a rewrite in place, once its copy is on disk.
Status overwriteWithCopy(int fd, std::string_view content, const std::string& name)
{
    if (int error = writeAllAt(fd, content, 0); error != 0)
        return fail(systemError("write", name, error));
    if (::fdatasync(fd) != 0)
        return fail(systemError("fdatasync", name, errno));
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 || ::fdatasync(fd) != 0)
        return fail(systemError("truncate", name, errno));
    return {};
}

bool directoryRefuses(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

bool renameImpossibleHere(int error)
{
    return error == EBUSY || error == EXDEV;
}

void announceInPlace(const std::filesystem::path& file, const std::string& why)
{
    log::line(file.native() + ": cannot replace the file atomically (" + why + "); rewriting it in place");
}

}  // namespace

Journal::Journal(std::filesystem::path path, UniqueFd fd, std::size_t size)
    : path_(std::move(path)), fd_(std::move(fd)), size_(size)
{
}

std::string Journal::frame(std::string_view record)
{
    std::string out;
    out.reserve(kFrameHeader + record.size());
    appendLittleEndian32(out, static_cast<std::uint32_t>(record.size()));
    appendLittleEndian32(out, crc32(record, crc32(out)));
    out.append(record);
    return out;
}

Result<Journal> Journal::open(const std::filesystem::path& path, std::size_t maxBytes,
                              std::vector<std::string>& records)
{
    Result<std::filesystem::path> real = resolveStateFile(path);
    if (!real)
        return fail(std::move(real.error()));
    const std::string name = real->string();
    // New files of rewrites that a crash cut short: the journal in place is
    // whole, and only one owner opens it.
    removeStateFileTemporaries(*real);
    const bool existed = ::access(real->c_str(), F_OK) == 0;
    UniqueFd fd(::open(real->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.isValid())
        return fail(systemError("open", name, errno));
    if (!existed)
        syncDirectory(*real);

    struct stat now {};
    if (::fstat(fd.get(), &now) != 0)
        return fail(systemError("stat", name, errno));
    const auto finishCopy = [&](std::string_view copy) -> Result<Journal> {
        // The copy's frames were written whole under one CRC.
        std::optional<std::string_view> nested;
        std::vector<std::string> copied;
        if (readFrames(copy, maxBytes, copied, nested) != copy.size() || nested)
            return fail(systemError("read", name, EBADMSG));
        if (Status finished = overwriteWithCopy(fd.get(), copy, name); !finished)
            return fail(std::move(finished.error()));
        records = std::move(copied);
        return Journal(*real, std::move(fd), copy.size());
    };
    if (std::optional<std::string> copy = copyBeforeFooter(fd.get(), static_cast<std::uint64_t>(now.st_size), maxBytes))
        return finishCopy(*copy);

    Result<std::string> content = readUpTo(fd.get(), maxBytes + 1, name);
    if (!content)
        return fail(std::move(content.error()));
    std::optional<std::string_view> copy;
    std::vector<std::string> read;
    const std::size_t valid = readFrames(*content, maxBytes, read, copy);
    if (copy)
        return finishCopy(*copy);
    if (static_cast<std::size_t>(now.st_size) != valid) {
        // A torn or garbled tail: appends must start after the last whole
        // record, or every later record would be lost behind it.
        if (::ftruncate(fd.get(), static_cast<off_t>(valid)) != 0 || ::fdatasync(fd.get()) != 0)
            return fail(systemError("truncate", name, errno));
    }
    records.insert(records.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return Journal(*real, std::move(fd), valid);
}

Status Journal::append(std::string_view record)
{
    if (record.starts_with(kRewriteMark))
        return fail(systemError("append", path_.string(), EINVAL));
    // Written at the end this owner knows, so that a failed append is cut
    // back to exactly that end and leaves no partial record.
    if (Status cut = cutToKnownEnd(); !cut)
        return cut;
    const std::string bytes = frame(record);
    const auto cutBack = [&](std::string_view call, int error) {
        Error failure = systemError(call, path_.string(), error);
        // A tail that could not be cut stays past the known end; the next
        // append cuts it first, so it never ends up inside the file.
        if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) {
            tailPastKnownEnd_ = true;
            failure.message += "; " + systemCallError("truncate", path_.string(), errno);
        }
        return fail(std::move(failure));
    };
    if (int error = writeAllAt(fd_.get(), bytes, static_cast<off_t>(size_)); error != 0)
        return cutBack("write", error);
    if (::fdatasync(fd_.get()) != 0)
        return cutBack("fdatasync", errno);
    size_ += bytes.size();
    if (appendedSinceRewrite_)
        *appendedSinceRewrite_ += bytes;
    return {};
}

Journal::Rewrite::Rewrite(Rewrite&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      content_(std::move(other.content_)),
      mode_(other.mode_),
      owner_(other.owner_),
      group_(other.group_),
      written_(other.written_),
      failed_(std::move(other.failed_))
{
}

Journal::Rewrite::~Rewrite()
{
    if (!path_.empty()) {
        fd_.reset();
        ::unlink(path_.c_str());
    }
}

Status Journal::Rewrite::write(const std::vector<std::string>& records)
{
    if (written_)
        return fail(systemError("write", path_, EALREADY));
    written_ = true;
    for (const std::string& record : records)
        content_ += frame(record);
    if (path_.empty())
        return {};
    const auto failed = [&](std::string_view call, int error) {
        failed_ = systemError(call, path_, error);
        return fail(*failed_);
    };
    if (int error = writeAllAt(fd_.get(), content_, 0); error != 0)
        return failed("write", error);
    if (::fchmod(fd_.get(), mode_ & 07777) != 0)
        return failed("chmod", errno);
    if (owner_ != ::geteuid() || group_ != ::getegid()) {
        // Keeping the owner is a courtesy: an unprivileged owner may not.
        if (::fchown(fd_.get(), owner_, group_) != 0) {
        }
    }
    if (::fsync(fd_.get()) != 0)
        return failed("sync", errno);
    return {};
}

Result<Journal::Rewrite> Journal::startRewrite()
{
    if (appendedSinceRewrite_)
        return fail(systemError("rewrite", path_.string(), EBUSY));
    struct stat old {};
    if (::fstat(fd_.get(), &old) != 0)
        return fail(systemError("stat", path_.string(), errno));
    Rewrite rewrite;
    rewrite.mode_ = old.st_mode;
    rewrite.owner_ = old.st_uid;
    rewrite.group_ = old.st_gid;
    std::string temporary = path_.native() + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.isValid()) {
        rewrite.path_ = std::move(temporary);
        rewrite.fd_ = std::move(fd);
    } else {
        const int error = errno;
        if (!directoryRefuses(error))
            return fail(systemError("open", temporary, error));
        if (!announcedInPlace_) {
            announcedInPlace_ = true;
            announceInPlace(path_, systemCallError("create", temporary, error));
        }
    }
    appendedSinceRewrite_.emplace();
    return rewrite;
}

Status Journal::finishRewrite(Rewrite rewrite)
{
    std::string appended = std::move(appendedSinceRewrite_).value_or("");
    appendedSinceRewrite_.reset();
    if (rewrite.failed_)
        return fail(*rewrite.failed_);
    if (!rewrite.written_)
        return fail(systemError("rewrite", path_.string(), EINVAL));  // nothing to put in place
    if (rewrite.path_.empty())
        return rewriteInPlace(rewrite.content_ + appended);
    Status replaced = finishThroughNewFile(rewrite, appended);
    if (replaced || !renameImpossibleHere(replaced.error().systemErrno()))
        return replaced;
    if (!announcedInPlace_) {
        announcedInPlace_ = true;
        announceInPlace(path_, replaced.error().text());
    }
    return rewriteInPlace(rewrite.content_ + appended);
}

Status Journal::finishThroughNewFile(Rewrite& rewrite, const std::string& appended)
{
    const int fd = rewrite.fd_.get();
    if (!appended.empty()) {
        if (int error = writeAllAt(fd, appended, static_cast<off_t>(rewrite.content_.size())); error != 0)
            return fail(systemError("write", rewrite.path_, error));
        if (::fdatasync(fd) != 0)
            return fail(systemError("fdatasync", rewrite.path_, errno));
    }
    if (::rename(rewrite.path_.c_str(), path_.c_str()) != 0)
        return fail(systemError("rename", path_.string(), errno));
    rewrite.path_.clear();
    syncDirectory(path_);
    // The renamed file is the journal now: the old one is gone from the
    // directory, and nothing may be appended to it any more.
    fd_ = std::move(rewrite.fd_);
    size_ = rewrite.content_.size() + appended.size();
    tailPastKnownEnd_ = false;
    return {};
}

Status Journal::rewriteInPlace(const std::string& content)
{
    const std::string name = path_.string();
    // The copy goes where writing the content over the start cannot reach it.
    const std::size_t at = std::max(size_, content.size());
    std::string copy = frame(std::string(kRewriteMark) + content);
    copy += footer(at);
    if (int error = writeAllAt(fd_.get(), copy, static_cast<off_t>(at)); error != 0) {
        if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0)
            tailPastKnownEnd_ = true;  // cut before the next append
        return fail(systemError("write", name, error));
    }
    if (::fdatasync(fd_.get()) != 0) {
        const int error = errno;
        if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0)
            tailPastKnownEnd_ = true;  // cut before the next append
        return fail(systemError("fdatasync", name, error));
    }
    if (Status finished = overwriteWithCopy(fd_.get(), content, name); !finished) {
        // The file's start may be overwritten already, and only the copy at
        // its end is whole: appends would land behind it and be lost. They
        // fail from now on; the next open finishes the rewrite.
        fd_.reset();
        return finished;
    }
    size_ = content.size();
    tailPastKnownEnd_ = false;
    return {};
}

Status Journal::cutToKnownEnd()
{
    if (!tailPastKnownEnd_)
        return {};
    if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0)
        return fail(systemError("truncate", path_.string(), errno));
    tailPastKnownEnd_ = false;
    return {};
}

Status Journal::rewrite(const std::vector<std::string>& records)
{
    Result<Rewrite> started = startRewrite();
    if (!started)
        return fail(std::move(started.error()));
    (void)started->write(records);  // a failure is kept in the Rewrite and reported by the finish
    return finishRewrite(std::move(*started));
}

}  // namespace tavix::base
