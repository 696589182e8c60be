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

// Both writers go through base::writeStateFile: a "tavix.conf" that is a
// symbolic link is followed (the link stays, its target is written); the file
// is replaced atomically where its directory allows it and rewritten in place
// where it does not (a directory the service user cannot write, a file
// bind-mounted on its own), which the log says once.

// Creates "tavix.conf" (mode 0600 whatever the umask) holding the six lines
// with empty values and id 0. Called only when the file does not exist; a
// dangling link gets its target created. The file appears complete or not at
// all, except where neither the directory nor the file system allows that
// (no writable directory, no hard links), where it is created and written
// directly.
// - Nothing created (the directory refuses, is missing, the disk is full...):
//   the error text is logged as one line and returned.
// - A file that appeared meanwhile is kept: success.
// - The file was created but its content could not be written whole: the
//   error text is printed as one line on standard output and success is
//   returned.
[[nodiscard]] base::Status CreateConfig(const std::filesystem::path& directory = {});

// Replaces the content of the existing "tavix.conf" with the six values.
// `tavixId` is the id as decimal text.
//
// - The file must exist and be writable; it is never created here. Otherwise
//   the error text is logged as one line and returned.
// - A value that cannot be stored so that it reads back unchanged is refused
//   with an error naming the field, never the value, an error whose refusedByWriter() is true,
//   the file untouched. It is returned each time but logged only the first
//   time the process sees that refusal of that value: callers that ask the
//   cloud again every cycle need not log it again.
// - A failure that leaves the old content (temporary file not writable, no
//   space, rename refused...) is logged as one line and returned: the caller
//   must not reload as if the values were stored.
// - A failure while rewriting the file in place is logged as one line and
//   success is returned (the file may hold part of the new content).
[[nodiscard]] base::Status WriteConfig(std::string_view deviceIdentifier, std::string_view activationCode,
                                       std::string_view tavixId, std::string_view connectionString,
                                       const std::vector<std::string>& peripherals, std::string_view token,
                                       const std::filesystem::path& directory = {});

// Removes the temporary files "tavix.conf.tmp-*" that a writer killed before
// its rename left in the directory of the real "tavix.conf" (after symbolic
// links): they may hold the token. Called at start-up, before any write.
void removeConfigTemporaries(const std::filesystem::path& directory = {});

// The content WriteConfig writes for these values: each value verbatim when
// it reads back unchanged so, else quoted (see formatDotenvLine). Fails,
// naming the field, for a value no form carries, and for a peripheral list
// that would read back as a different list (an entry holding ',' or a NUL
// byte, or a non-empty list whose joined text is blank).
[[nodiscard]] base::Result<std::string> formatConfigFile(std::string_view deviceIdentifier,
                                                         std::string_view activationCode, std::string_view tavixId,
                                                         std::string_view connectionString,
                                                         const std::vector<std::string>& peripherals,
                                                         std::string_view token);

// The rule by which WriteConfig stores the peripheral list, for a caller that
// must know before it acts whether an identifier can be stored (the
// inventory registers a device with the cloud only then): whether
// `peripherals` with `entry` appended would be written so that it reads back
// as the same list. Refused as WriteConfig refuses (refusedByWriter()): an entry holding ',' or
// a NUL byte, a blank list, a list that no line form carries. The refusal is
// logged as WriteConfig logs its own, the first time the process sees it for
// that value (for an entry's own fault: that entry), and only returned after
// that.
[[nodiscard]] base::Status checkPeripheralEntry(const std::vector<std::string>& peripherals, std::string_view entry);

// What CreateConfig writes.
inline constexpr std::string_view kEmptyConfigFile = "TAVIX_IDENTIFIER=\n"
                                                     "TAVIX_ACTIVATION_CODE=\n"
                                                     "TAVIX_TAVIX_ID=0\n"
                                                     "TAVIX_CONNECTION_STRING=\n"
                                                     "TAVIX_PERIPHERALS=\n"
                                                     "TAVIX_TOKEN=\n";

}  // namespace tavix::config
