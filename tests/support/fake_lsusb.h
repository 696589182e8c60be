#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavix::test {

// A fake lsusb in `binDir` (put that folder first on the PATH the host
// commands see). The bus is the file "bus" next to it, one "vid:pid name"
// per line; it answers the listing, "-v -d vid:pid" (iProduct) and
// "-d vid:pid" (presence) as the real one does. Starts with an empty bus.
// A line "!text" (no blanks in text) stands for a garbled listing line: the
// listing prints "text" as it is, which the listing command's sed passes
// unchanged.
void installFakeLsusb(const std::filesystem::path& binDir);

// Replaces the fake bus's devices ("vid:pid name" each).
void setFakeUsbBus(const std::filesystem::path& binDir, const std::vector<std::string>& devices);

}  // namespace tavix::test
