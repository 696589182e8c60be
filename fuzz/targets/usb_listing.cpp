// The USB listing: the output of lsusb (through sed) is split into devices,
// whose ids then go into shell lines and the allow-list test.
//
// Input: the listing's output.
//
// Invariants besides "no crash, no sanitizer report":
//   - the devices are, in order, exactly the lines holding one ':' (the
//     piece after the last line feed included), split at it, unchanged;
//   - no id holds a line feed or a ':';
//   - an allow-list holding a device's "vendor:product" admits it, no file
//     admits everything;
//   - the product-name line of every device gives its "vendor:product" to
//     lsusb as one literal shell word.

#include "agent/usb_listing.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/shell.h"
#include "fuzz_support.h"
#include "peripheral/host_commands.h"

namespace {

using tavix::fuzz::shown;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view output = tavix::fuzz::asText(data, size);
    const auto devices = tavix::agent::splitUsbListing(output);

    std::vector<tavix::agent::UsbId> expected;
    for (std::string_view line : tavix::fuzz::splitFields(output, '\n')) {
        if (std::ranges::count(line, ':') != 1)
            continue;
        const std::size_t colon = line.find(':');
        expected.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
    FUZZ_CHECK(devices == expected, std::to_string(devices.size()) + " devices from " + shown(output));

    for (const auto& device : devices) {
        const std::string pair = device.vendorId + ":" + device.productId;
        FUZZ_CHECK(pair.find('\n') == std::string::npos && std::ranges::count(pair, ':') == 1, shown(pair));
        FUZZ_CHECK(tavix::agent::allowListAdmits(std::nullopt, pair), shown(pair));
        FUZZ_CHECK(tavix::agent::allowListAdmits("x\n" + pair + "\n", pair), shown(pair));

        // The id pair stands quoted as one word; what precedes it is fixed.
        const std::string line = tavix::peripheral::commands::productNameLine(device.vendorId, device.productId);
        const std::string word = tavix::base::shellQuote(pair);
        FUZZ_CHECK(line == "lsusb -v -d " + word + " | grep iProduct | sed 's/.*[0-9] //'", shown(line));
    }
    return 0;
}
