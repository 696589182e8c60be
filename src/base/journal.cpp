#include "base/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/file_io.h"
#include "base/state_file.h"
#include "base/system_error.h"

namespace tavix::base {
namespace {

// Frame: the record's length (4 bytes, little-endian), the CRC-32 of the
// length bytes and the record (4 bytes, little-endian), the record. The CRC
// covers the length so that a run of zero bytes (a file extended but never
// written before a power cut) is no valid empty record.
constexpr std::size_t kFrameHeader = 8;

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
    const bool existed = ::access(real->c_str(), F_OK) == 0;
    UniqueFd fd(::open(real->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.isValid())
        return fail(systemError("open", name, errno));
    if (!existed)
        syncDirectory(*real);

    Result<std::string> content = readUpTo(fd.get(), maxBytes + 1, name);
    if (!content)
        return fail(std::move(content.error()));
    std::string_view rest(*content);
    std::size_t valid = 0;
    while (rest.size() >= kFrameHeader) {
        const std::uint32_t length = readLittleEndian32(rest.substr(0, 4));
        if (length > maxBytes || rest.size() - kFrameHeader < length)
            break;
        const std::uint32_t crc = crc32(rest.substr(kFrameHeader, length), crc32(rest.substr(0, 4)));
        if (crc != readLittleEndian32(rest.substr(4, 4)))
            break;
        if (valid + kFrameHeader + length > maxBytes)
            break;
        records.emplace_back(rest.substr(kFrameHeader, length));
        valid += kFrameHeader + length;
        rest.remove_prefix(kFrameHeader + length);
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0)
        return fail(systemError("stat", name, errno));
    if (static_cast<std::size_t>(now.st_size) != valid) {
        // A torn or garbled tail: appends must start after the last whole
        // record, or every later record would be lost behind it.
        if (::ftruncate(fd.get(), static_cast<off_t>(valid)) != 0 || ::fdatasync(fd.get()) != 0)
            return fail(systemError("truncate", name, errno));
    }
    return Journal(*real, std::move(fd), valid);
}

Status Journal::append(std::string_view record)
{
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
            failure = Error{failure.text() + "; " + systemCallError("truncate", path_.string(), errno), failure.code};
        }
        return fail(std::move(failure));
    };
    if (int error = writeAllAt(fd_.get(), bytes, static_cast<off_t>(size_)); error != 0)
        return cutBack("write", error);
    if (::fdatasync(fd_.get()) != 0)
        return cutBack("fdatasync", errno);
    size_ += bytes.size();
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
    std::string content;
    for (const std::string& record : records)
        content += frame(record);
    if (StateFileStatus written = writeStateFile(path_, content); !written)
        return fail(std::move(written.error().error));
    // The writer may have put a new file in place of the one held open.
    if (Status reopened = reopen(); !reopened)
        return reopened;
    size_ = content.size();
    tailPastKnownEnd_ = false;
    return {};
}

Status Journal::reopen()
{
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.isValid())
        return fail(systemError("open", path_.string(), errno));
    fd_ = std::move(fd);
    return {};
}

}  // namespace tavix::base
