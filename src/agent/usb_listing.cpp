/*
 * Turns USB listing text into vendor and product pairs, and checks a pair's text against the
 * allow-list content that readAllowList loads anew on each call.
 */
#include "agent/usb_listing.h"

#include <utility>

#include "base/file_io.h"

namespace tavix::agent {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(separator);
        // With no separator left `at` is npos, so substr takes the whole rest: "a:" gives "a" and
        // "", and empty text gives one empty piece.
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
        // "12:34:5" makes three pieces and is skipped; ":34" passes with an empty vendor.
        if (pieces.size() == 2)
            devices.push_back({std::string(pieces[0]), std::string(pieces[1])});
    }
    return devices;
}

bool allowListAdmits(const std::optional<std::string>& content, std::string_view vidPid)
{
    // An empty file is not a missing one: it admits no non-empty `vidPid`.
    return !content || content->find(vidPid) != std::string::npos;
}

std::optional<std::string> readAllowList(const std::filesystem::path& directory)
{
    const std::filesystem::path path =
        directory.empty() ? std::filesystem::path(kAllowListFile) : directory / kAllowListFile;
    // A directory or an I/O error: unreadable, as a missing file.
    base::Result<std::string> content = base::readFile(path);
    if (!content)
        return std::nullopt;
    return std::move(*content);
}

}  // namespace tavix::agent
