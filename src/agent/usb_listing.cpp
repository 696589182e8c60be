#include "agent/usb_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavix::agent {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::vector<UsbId> splitUsbListing(std::string_view output)
{
    std::vector<UsbId> devices;
    for (std::string_view line : split(output, '\n')) {
        auto pieces = split(line, ':');
        if (pieces.size() == 2)
            devices.push_back({std::string(pieces[0]), std::string(pieces[1])});
    }
    return devices;
}

bool allowListAdmits(const std::optional<std::string>& content, std::string_view vidPid)
{
    return !content || content->find(vidPid) != std::string::npos;
}

std::optional<std::string> readAllowList(const std::filesystem::path& directory)
{
    const std::filesystem::path path = directory.empty() ? std::filesystem::path(kAllowListFile)
                                                         : directory / kAllowListFile;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {  // a directory, an I/O error: unreadable
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

}  // namespace tavix::agent
