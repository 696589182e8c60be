#include "base/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/crc32.h"
#include "base/state_file.h"
#include "base/system_error.h"

namespace tavix::base {
namespace {

// Frame: the record's length (4 bytes, little-endian), the CRC-32 of the
// length bytes and the record (4 bytes, little-endian), the record. The CRC
// covers the length so that a run of zero bytes (a file extended but never
// written before a power cut) is no valid empty record.
constexpr std::size_t kFrameHeader = 8;

void putLittleEndian(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

std::uint32_t getLittleEndian(std::string_view in)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    return value;
}

// Reads up to `limit` bytes from the start of `fd`.
Result<std::string> readHead(int fd, std::size_t limit, const std::string& name)
{
    std::string content;
    char buffer[16384];
    while (content.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - content.size());
        const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(content.size()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(systemError("read", name, errno));
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

// Flushes the directory of `file`, so that a file just created stays.
void syncDirectoryOf(const std::filesystem::path& file)
{
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.isValid())
        (void)::fsync(fd.get());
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
    putLittleEndian(out, static_cast<std::uint32_t>(record.size()));
    std::string checked = out;
    checked.append(record);
    putLittleEndian(out, crc32(checked));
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
    struct stat before {};
    const bool existed = ::stat(real->c_str(), &before) == 0;
    UniqueFd fd(::open(real->c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.isValid())
        return fail(systemError("open", name, errno));
    if (!existed)
        syncDirectoryOf(*real);

    Result<std::string> content = readHead(fd.get(), maxBytes + 1, name);
    if (!content)
        return fail(std::move(content.error()));
    std::string_view rest(*content);
    std::size_t valid = 0;
    while (rest.size() >= kFrameHeader) {
        const std::uint32_t length = getLittleEndian(rest.substr(0, 4));
        if (length > maxBytes || rest.size() - kFrameHeader < length)
            break;
        std::string checked(rest.substr(0, 4));
        checked.append(rest.substr(kFrameHeader, length));
        if (crc32(checked) != getLittleEndian(rest.substr(4, 4)))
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
    const std::string bytes = frame(record);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            // Leave no partial record behind (a full disk, say).
            if (written > 0)
                (void)::ftruncate(fd_.get(), static_cast<off_t>(size_));
            return fail(systemError("write", path_.string(), error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd_.get()) != 0) {
        const int error = errno;
        (void)::ftruncate(fd_.get(), static_cast<off_t>(size_));
        return fail(systemError("fdatasync", path_.string(), error));
    }
    size_ += bytes.size();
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
    return {};
}

Status Journal::reopen()
{
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (!fd.isValid())
        return fail(systemError("open", path_.string(), errno));
    fd_ = std::move(fd);
    return {};
}

}  // namespace tavix::base
