#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The seam between the agent and the HID device layer. Production uses hidapi
// with its libusb back end (hidapi_backend.h); tests use a simulated cash
// drawer. A back end only mirrors hidapi's calls: the agent's own rules (the
// process-wide lock, error texts, the status read bound) live in hid_layer.h.
namespace tavix::peripheral {

// One entry of a HID enumeration, strings as UTF-8 text. A string the device
// does not supply, or one holding a value that is no Unicode scalar value, is
// empty.
struct HidDeviceInfo {
    std::string path;  // argument of HidBackend::open
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t release_number = 0;
    std::string serial_number;
    std::string manufacturer_string;
    std::string product_string;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::int32_t interface_number = 0;

    bool operator==(const HidDeviceInfo&) const = default;
};

// One open handle of a HID interface, as hidapi's hid_device. Destroying it
// closes the handle; close() may come first and is then the only release.
//
// Thread-bound to its user: one request uses one handle.
class HidDevice {
public:
    virtual ~HidDevice() = default;

    // hid_write: the bytes unchanged (the first is the report number); the
    // count written, or -1.
    virtual int write(const unsigned char* data, std::size_t length) = 0;

    // hid_read_timeout: waits at most `timeout` for an input report; the count
    // stored, 0 when none arrived in time, or -1.
    virtual int read(unsigned char* data, std::size_t length, std::chrono::milliseconds timeout) = 0;

    // hid_error for this handle: the last failure's text, empty when the back
    // end has none.
    virtual std::string error() = 0;

    // hid_close; a second call does nothing.
    virtual void close() = 0;
};

// The device layer itself. Callers serialise enumerate() and open() under the
// process-wide HID lock (hid_layer.h); a back end need not be reentrant there.
class HidBackend {
public:
    virtual ~HidBackend() = default;

    // hid_enumerate: the HID interfaces whose ids match, in the back end's
    // order; 0 matches any id. Empty when nothing matches or the bus cannot be
    // read.
    virtual std::vector<HidDeviceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) = 0;

    // hid_open_path: null when the interface cannot be opened.
    virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

// The production back end (hidapi on libusb), one per process, made on first
// use.
std::shared_ptr<HidBackend> systemHidBackend();

}  // namespace tavix::peripheral
