#include "config/config_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "config/dotenv.h"
#include "config/environment.h"
#include "base/system_error.h"
#include "config/text.h"

namespace tavix::config {
namespace {

using base::Error;
using base::fail;

Error systemError(std::string_view op, const std::filesystem::path& path, int errnum)
{
    return Error{base::systemCallError(op, path.native(), errnum), errnum};
}

// Writes all of `data`; the failing call's errno otherwise.
int writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int syncDirectory(const std::filesystem::path& directory)
{
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// Writes `content` to a fresh temporary file beside `target`, flushes it,
// gives it `mode` (and, where allowed, the old owner) and renames it over
// `target`, then flushes the directory. On failure the temporary file is
// removed and `target` is as it was (unless only the directory flush failed).
std::optional<Error> replaceAtomically(const std::filesystem::path& directory, const std::filesystem::path& target,
                                       std::string_view content, const struct stat& old)
{
    std::string temporary = target.native() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return systemError("open", temporary, errno);
    auto abandon = [&](std::string_view op, int errnum, bool opened) {
        if (opened)
            ::close(fd);
        ::unlink(temporary.c_str());
        return systemError(op, temporary, errnum);
    };
    if (int error = writeAll(fd, content))
        return abandon("write", error, true);
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return abandon("chmod", errno, true);
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Keeping the owner is a courtesy; an unprivileged process may not.
    }
    if (::fsync(fd) != 0)
        return abandon("sync", errno, true);
    if (::close(fd) != 0)
        return abandon("close", errno, false);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Error{"rename " + temporary + " " + target.native() + ": " + base::errnoText(error), error};
    }
    if (int error = syncDirectory(directory))
        return systemError("sync", directory.empty() ? std::filesystem::path(".") : directory, error);
    return std::nullopt;
}

std::string refusal(std::string_view field, std::string_view why)
{
    return "tavix.conf: cannot store " + std::string(field) + ": " + std::string(why);
}

}  // namespace

base::Result<std::string> formatConfigFile(std::string_view deviceIdentifier, std::string_view activationCode,
                                           std::string_view tavixId, std::string_view connectionString,
                                           const std::vector<std::string>& peripherals, std::string_view token)
{
    std::string joined;
    for (std::size_t i = 0; i < peripherals.size(); ++i) {
        if (peripherals[i].find(',') != std::string::npos)
            return fail(refusal("Peripherals", "an entry holds ','"));
        if (i > 0)
            joined += ',';
        joined += peripherals[i];
    }
    if (!peripherals.empty() && text::isBlank(joined))
        return fail(refusal("Peripherals", "a blank list reads back empty"));

    const std::pair<std::string_view, std::string_view> lines[] = {
        {"TAVIX_IDENTIFIER", deviceIdentifier},
        {"TAVIX_ACTIVATION_CODE", activationCode},
        {"TAVIX_TAVIX_ID", tavixId},
        {"TAVIX_CONNECTION_STRING", connectionString},
        {"TAVIX_PERIPHERALS", joined},
        {"TAVIX_TOKEN", token},
    };
    constexpr std::string_view kFields[] = {"Identifier", "ActivationCode", "TavixId",
                                            "ConnectionString", "Peripherals", "Token"};
    std::string content;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        auto line = formatDotenvLine(lines[i].first, lines[i].second);
        if (!line)
            return fail(refusal(kFields[i], "the value cannot be written so that it reads back unchanged"));
        content += *line;
        content += '\n';
    }

    // Each line reads back alone; check that the file as a whole does too.
    auto readBack = parseDotenv(content);
    if (!readBack || readBack->size() != std::size(lines))
        return fail(refusal("the configuration", "the content does not read back"));
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        auto it = readBack->find(lines[i].first);
        if (it == readBack->end() || it->second != lines[i].second)
            return fail(refusal(kFields[i], "the value does not read back unchanged"));
    }
    return content;
}

base::Status CreateConfig(const std::filesystem::path& directory)
{
    const std::filesystem::path path = filePath(directory, kConfigFileName);

    // The template is written to a temporary file and linked into place only
    // once it is complete on disk: a crash or power cut during creation must
    // not leave an empty or half "tavix.conf", which would never load again
    // and would keep the box from starting.
    std::string temporary = path.native() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        Error error = systemError("open", path, errno);
        base::log::line(error.text());
        return fail(std::move(error));
    }
    int errnum = 0;
    std::string_view op;
    if (::fchmod(fd, 0600) != 0) {
        errnum = errno;
        op = "chmod";
    } else if ((errnum = writeAll(fd, kEmptyConfigFile)) != 0) {
        op = "write";
    } else if (::fsync(fd) != 0) {
        errnum = errno;
        op = "sync";
    }
    if (::close(fd) != 0 && errnum == 0) {
        errnum = errno;
        op = "close";
    }
    // link() never replaces: a file that appeared meanwhile is kept.
    if (errnum == 0 && ::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        errnum = errno;
        op = "link";
    }
    ::unlink(temporary.c_str());
    if (errnum != 0) {
        // Reported but not an error: the next start creates the file again.
        std::printf("%s\n", base::systemCallError(op, path.native(), errnum).c_str());
        std::fflush(stdout);
        return {};
    }
    (void)syncDirectory(directory);
    return {};
}

base::Status WriteConfig(std::string_view deviceIdentifier, std::string_view activationCode,
                         std::string_view tavixId, std::string_view connectionString,
                         const std::vector<std::string>& peripherals, std::string_view token,
                         const std::filesystem::path& directory)
{
    const std::filesystem::path path = filePath(directory, kConfigFileName);

    // The file must exist and be writable; it is never created here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat old {};
    if (fd < 0 || ::fstat(fd, &old) != 0) {
        Error error = systemError(fd < 0 ? "open" : "stat", path, errno);
        if (fd >= 0)
            ::close(fd);
        base::log::line(error.text());
        return fail(std::move(error));
    }
    ::close(fd);

    auto content =
        formatConfigFile(deviceIdentifier, activationCode, tavixId, connectionString, peripherals, token);
    if (!content) {
        base::log::line(content.error().text());
        return fail(content.error());
    }

    if (auto error = replaceAtomically(directory, path, *content, old))
        base::log::line(error->text());
    return {};
}

}  // namespace tavix::config
