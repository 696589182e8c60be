#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "peripheral/hid_backend.h"

// The agent's HID layer on top of a HidBackend: the id parsing and lookup,
// the one process-wide lock, and device handles with the agent's error texts.
namespace tavix::peripheral {

// The lock that serialises every enumeration and every opening of a HID
// device in the process, whatever the back end.
base::Mutex& hidLock();

// Parses a USB id as hexadecimal: one or more digits 0-9, a-f, A-F, no prefix,
// no sign, at most ffff. Errors: `parsing "<text>": invalid syntax` and
// `parsing "<text>": value out of range`.
[[nodiscard]] base::Result<std::uint16_t> parseUsbId(std::string_view text);

// The HID lookup: parses the vendor id, then the product id (a parse error
// ends it), then enumerates under hidLock(). Empty when nothing matches.
//
// Thread-safe.
[[nodiscard]] base::Result<std::vector<HidDeviceInfo>> lookupHid(HidBackend& backend, std::string_view vendorId,
                                                                 std::string_view productId);

// One opening of a HID interface for one request. Closed when destroyed
// (or by close(), once). Move-only.
class HidHandle {
public:
    // Opens `path` under hidLock(). Error: "hidapi: failed to open device".
    [[nodiscard]] static base::Result<HidHandle> open(HidBackend& backend, const std::string& path);

    HidHandle(HidHandle&&) noexcept = default;
    HidHandle& operator=(HidHandle&&) noexcept = default;
    ~HidHandle() { close(); }

    // The bytes unchanged (no report number put in front); an empty write
    // returns 0 without calling the back end. Error: "hidapi: " and the back
    // end's text, or "hidapi: unknown failure" when it has none.
    [[nodiscard]] base::Result<int> write(std::span<const unsigned char> data);

    // Waits at most `bound` for an input report and stores its first
    // data.size() bytes; the count stored. An empty buffer returns 0 without
    // calling the back end. Errors as write(), and "hidapi: read timed out"
    // when no report came within `bound`; a failed read leaves `data` as it
    // was.
    [[nodiscard]] base::Result<int> read(std::span<unsigned char> data, std::chrono::milliseconds bound);

    // Releases the handle; later calls do nothing.
    void close();

private:
    explicit HidHandle(std::unique_ptr<HidDevice> device) : device_(std::move(device)) {}
    base::Error failure();

    std::unique_ptr<HidDevice> device_;
};

}  // namespace tavix::peripheral
