#include "config/config_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/state_file.h"
#include "base/system_error.h"
#include "config/dotenv.h"
#include "config/environment.h"
#include "config/text.h"

namespace tavix::config {
namespace {

using base::Error;
using base::fail;

// A refusal names the field, never the value (it may be a secret). When
// asked, `digest` receives a digest of field and value, so that a refusal can
// be told apart from the same refusal of the same value.
Error refusal(std::string_view field, std::string_view why, std::string_view value, std::size_t* digest)
{
    std::string text = "tavix.conf: cannot store " + std::string(field) + ": " + std::string(why);
    if (digest != nullptr)
        *digest = std::hash<std::string>{}(text + '\0' + std::string(value));
    return Error::own(std::move(text), base::Condition::kValueRefused);
}

// True the first time this refusal is seen in the process. A small bounded
// memory: a cloud that hands out an unstorable value each cycle is reported
// once per value, not every 15 seconds.
base::Mutex refusedMutex;
std::vector<std::size_t> refusedSeen GUARDED_BY(refusedMutex);

bool firstTimeRefused(std::size_t digest)
{
    base::MutexLock lock(refusedMutex);
    if (std::find(refusedSeen.begin(), refusedSeen.end(), digest) != refusedSeen.end())
        return false;
    if (refusedSeen.size() >= 64)
        refusedSeen.erase(refusedSeen.begin());
    refusedSeen.push_back(digest);
    return true;
}

// The rule for one stored peripheral identifier: the list is split at ','
// when read, and a NUL byte cannot be in the file. Refused with the entry's
// own digest, so that one unstorable identifier is reported once whatever
// else the list holds.
base::Status checkEntry(std::string_view entry, std::size_t* digest)
{
    if (entry.find(',') != std::string_view::npos)
        return fail(refusal("Peripherals", "an entry holds ','", entry, digest));
    if (entry.find('\0') != std::string_view::npos)
        return fail(refusal("Peripherals", "an entry holds a NUL byte", entry, digest));
    return {};
}

// The TAVIX_PERIPHERALS value: the entries joined with ','. Refused when it
// would read back as another list.
base::Result<std::string> joinPeripherals(const std::vector<std::string>& peripherals, std::size_t* digest)
{
    std::string joined;
    for (std::size_t i = 0; i < peripherals.size(); ++i) {
        if (auto storable = checkEntry(peripherals[i], digest); !storable)
            return fail(storable.error());
        if (i > 0)
            joined += ',';
        joined += peripherals[i];
    }
    if (!peripherals.empty() && text::isBlank(joined))
        return fail(refusal("Peripherals", "a blank list reads back empty", joined, digest));
    return joined;
}

base::Result<std::string> formatContent(std::string_view deviceIdentifier, std::string_view activationCode,
                                        std::string_view tavixId, std::string_view connectionString,
                                        const std::vector<std::string>& peripherals, std::string_view token,
                                        std::size_t* digest)
{
    auto peripheralList = joinPeripherals(peripherals, digest);
    if (!peripheralList)
        return fail(peripheralList.error());
    const std::string& joined = *peripheralList;

    const std::pair<std::string_view, std::string_view> lines[] = {
        {"TAVIX_IDENTIFIER", deviceIdentifier},
        {"TAVIX_ACTIVATION_CODE", activationCode},
        {"TAVIX_TAVIX_ID", tavixId},
        {"TAVIX_CONNECTION_STRING", connectionString},
        {"TAVIX_PERIPHERALS", joined},
        {"TAVIX_TOKEN", token},
    };
    constexpr std::string_view kFields[] = {"Identifier",       "ActivationCode", "TavixId",
                                            "ConnectionString", "Peripherals",    "Token"};
    std::string content;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        auto line = formatDotenvLine(lines[i].first, lines[i].second);
        if (!line)
            return fail(refusal(kFields[i], "the value cannot be written so that it reads back unchanged",
                                lines[i].second, digest));
        content += *line;
        content += '\n';
    }

    // Each line reads back alone; check that the file as a whole does too.
    auto readBack = parseDotenv(content);
    if (!readBack || readBack->size() != std::size(lines))
        return fail(refusal("the configuration", "the content does not read back", content, digest));
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        auto it = readBack->find(lines[i].first);
        if (it == readBack->end() || it->second != lines[i].second)
            return fail(refusal(kFields[i], "the value does not read back unchanged", lines[i].second, digest));
    }
    return content;
}

}  // namespace

base::Status checkPeripheralEntry(const std::vector<std::string>& peripherals, std::string_view entry)
{
    std::size_t digest = 0;
    base::Status storable = checkEntry(entry, &digest);
    if (storable) {
        std::vector<std::string> extended = peripherals;
        extended.emplace_back(entry);
        auto joined = joinPeripherals(extended, &digest);
        if (joined && !formatDotenvLine("TAVIX_PERIPHERALS", *joined))
            joined = fail(refusal("Peripherals", "the value cannot be written so that it reads back unchanged", *joined,
                                  &digest));
        if (!joined)
            storable = fail(joined.error());
    }
    if (!storable && firstTimeRefused(digest))
        base::log::failure(storable.error().text());
    return storable;
}

base::Result<std::string> formatConfigFile(std::string_view deviceIdentifier, std::string_view activationCode,
                                           std::string_view tavixId, std::string_view connectionString,
                                           const std::vector<std::string>& peripherals, std::string_view token)
{
    return formatContent(deviceIdentifier, activationCode, tavixId, connectionString, peripherals, token, nullptr);
}

base::Status CreateConfig(const std::filesystem::path& directory)
{
    const std::filesystem::path path = filePath(directory, kConfigFileName);
    auto created =
        base::writeStateFile(path, kEmptyConfigFile, base::WriteFlags::kCreate | base::WriteFlags::kExclusive, 0600);
    if (created)
        return {};
    base::StateFileError failure = std::move(created.error());
    if (failure.error.systemErrno() == EEXIST && !failure.fileChanged)
        return {};  // created meanwhile: that file is kept
    if (failure.fileChanged) {
        // The file exists but its template could not be written whole:
        // reported but not an error.
        std::printf("%s\n", failure.error.text().c_str());
        std::fflush(stdout);
        return {};
    }
    base::log::failure(failure.error.text());
    return fail(std::move(failure.error));
}

base::Status WriteConfig(std::string_view deviceIdentifier, std::string_view activationCode, std::string_view tavixId,
                         std::string_view connectionString, const std::vector<std::string>& peripherals,
                         std::string_view token, const std::filesystem::path& directory)
{
    const std::filesystem::path path = filePath(directory, kConfigFileName);

    // The file must exist and be writable; it is never created here.
    if (::access(path.c_str(), W_OK) != 0) {
        Error error = base::systemError("open", path.native(), errno);
        base::log::failure(error.text());
        return fail(std::move(error));
    }

    std::size_t digest = 0;
    auto content =
        formatContent(deviceIdentifier, activationCode, tavixId, connectionString, peripherals, token, &digest);
    if (!content) {
        if (firstTimeRefused(digest))
            base::log::failure(content.error().text());
        return fail(content.error());
    }

    auto written = base::writeStateFile(path, *content);
    if (written)
        return {};
    base::log::failure(written.error().error.text());
    // A write that failed while rewriting the file in place is only logged:
    // the file may hold part of the new content, and the caller reloads it.
    // Every other failure left the old content and is the caller's to know.
    if (written.error().fileChanged)
        return {};
    return fail(std::move(written.error().error));
}

void removeConfigTemporaries(const std::filesystem::path& directory)
{
    base::removeStateFileTemporaries(filePath(directory, kConfigFileName));
}

}  // namespace tavix::config
