#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::agent {

// The file of admitted devices in the working directory.
inline constexpr const char* kAllowListFile = "allowed_peripherals.txt";

// One device line of the USB listing: vendor and product id as the listing
// gives them, never trimmed, validated or changed in case.
struct UsbId {
    std::string vendorId;
    std::string productId;

    bool operator==(const UsbId&) const = default;
};

// Splits the reduced listing (one "vendor:product" per line) into devices,
// in listing order. The output is split at every line feed, the piece after
// the last one included; a line that splits at ":" into exactly two pieces is
// a device, every other line is skipped. A device listed twice is there twice.
std::vector<UsbId> splitUsbListing(std::string_view output);

// The allow-list test on the file's content: without a file (nothing read)
// every device is admitted; otherwise a device is admitted when its
// "vendor:product" text occurs anywhere in the content (case-sensitive).
bool allowListAdmits(const std::optional<std::string>& content, std::string_view vidPid);

// Reads "allowed_peripherals.txt" afresh from `directory` (the working
// directory by default); nothing when it is missing or unreadable.
std::optional<std::string> readAllowList(const std::filesystem::path& directory = {});

}  // namespace tavix::agent
