#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The agent's own file "tavix.conf": six lines, always in this order:
//   TAVIX_IDENTIFIER, TAVIX_ACTIVATION_CODE, TAVIX_TAVIX_ID,
//   TAVIX_CONNECTION_STRING, TAVIX_PERIPHERALS (entries joined with ","),
//   TAVIX_TOKEN.
// `directory` empty means the working directory.
//
// Not serialised here: concurrent writers go through ConfigStore.
namespace tavix::config {

// Creates "tavix.conf" (mode 0600 whatever the umask) holding the six lines
// with empty values and id 0. Called only when the file does not exist.
// The file appears complete or not at all: the template goes to a temporary
// file that is flushed to disk and then linked into place.
// Creation failing: the error text is logged as one line and returned.
// Writing failing: the error text is printed as one line on standard output,
// no file is left, and success is returned (the next start tries again).
[[nodiscard]] base::Status CreateConfig(const std::filesystem::path& directory = {});

// Replaces the content of the existing "tavix.conf" with the six values.
// `tavixId` is the id as decimal text.
//
// - The file must exist and be writable; it is never created here. Otherwise
//   the error text is logged as one line and returned.
// - A value that cannot be stored so that it reads back unchanged is refused
//   with an error naming the field (logged and returned), the file untouched.
// - The content goes to a temporary file in the same directory, which is
//   flushed to disk, given the old file's mode and renamed over "tavix.conf";
//   then the directory is flushed. A crash at any moment leaves the old or
//   the new content whole. A failure in these steps is logged as one line,
//   leaves the old file as it was and still returns success.
[[nodiscard]] base::Status WriteConfig(std::string_view deviceIdentifier, std::string_view activationCode,
                                       std::string_view tavixId, std::string_view connectionString,
                                       const std::vector<std::string>& peripherals, std::string_view token,
                                       const std::filesystem::path& directory = {});

// The content WriteConfig writes for these values: each value verbatim when
// it reads back unchanged so, else quoted (see formatDotenvLine). Fails,
// naming the field, for a value no form carries, and for a peripheral list
// that would read back as a different list (an entry holding ',', or a
// non-empty list whose joined text is blank).
[[nodiscard]] base::Result<std::string> formatConfigFile(std::string_view deviceIdentifier,
                                                         std::string_view activationCode,
                                                         std::string_view tavixId,
                                                         std::string_view connectionString,
                                                         const std::vector<std::string>& peripherals,
                                                         std::string_view token);

// What CreateConfig writes.
inline constexpr std::string_view kEmptyConfigFile =
    "TAVIX_IDENTIFIER=\n"
    "TAVIX_ACTIVATION_CODE=\n"
    "TAVIX_TAVIX_ID=0\n"
    "TAVIX_CONNECTION_STRING=\n"
    "TAVIX_PERIPHERALS=\n"
    "TAVIX_TOKEN=\n";

}  // namespace tavix::config
