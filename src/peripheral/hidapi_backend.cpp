/*
 * Implements the HID seam with hidapi calls and converts hidapi's wide strings to UTF-8. One
 * shared back end makes sure hidapi is initialised before it enumerates or opens. Enumeration
 * copies hidapi's linked list into independent entries; opening wraps the raw handle in an object
 * that owns and closes it. The initialisation flag has no lock of its own, so it relies on callers
 * holding the HID lock.
 */
#include <hidapi.h>

#include "peripheral/hid_backend.h"
#include "peripheral/hid_text.h"

namespace tavix::peripheral {

std::string wideToUtf8(const wchar_t* text)
{
    std::string utf8;
    if (!text)
        return utf8;
    for (; *text != L'\0'; ++text) {
        // Where wchar_t is signed, the cast turns a negative value into a huge one, which the
        // range test then rejects.
        auto c = static_cast<std::uint32_t>(*text);
        // Returns a fresh empty string, not `utf8`: one bad value discards the characters already
        // converted.
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return {};
        // Larger values take more bytes: the lead byte marks the length and each later byte
        // carries six bits. For e9, e9 >> 6 is 3 and e9 & 3f is 29, which gives c3 a9.
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xc0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            // 20ac splits into 2, 02 and 2c, which gives e2 82 ac.
            utf8 += static_cast<char>(0xe0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            utf8 += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            utf8 += static_cast<char>(0xf0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            utf8 += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return utf8;
}

namespace {

// hidapi on libusb. Linked as the system's shared libhidapi-libusb.
class HidapiDevice final : public HidDevice {
public:
    explicit HidapiDevice(hid_device* device) : device_(device) {}
    ~HidapiDevice() override { close(); }
    // Two copies would hold the same hid_device and each would close it.
    HidapiDevice(const HidapiDevice&) = delete;
    HidapiDevice& operator=(const HidapiDevice&) = delete;

    int write(const unsigned char* data, std::size_t length) override
    {
        return device_ ? hid_write(device_, data, length) : -1;
    }

    int read(unsigned char* data, std::size_t length, std::chrono::milliseconds timeout) override
    {
        return device_ ? hid_read_timeout(device_, data, length, static_cast<int>(timeout.count())) : -1;
    }

    std::string error() override { return device_ ? wideToUtf8(hid_error(device_)) : std::string(); }

    void close() override
    {
        if (device_) {
            hid_close(device_);
            // Clearing the pointer keeps the destructor from closing twice and makes later reads
            // and writes return -1 instead of using a freed handle.
            device_ = nullptr;
        }
    }

private:
    hid_device* device_;
};

class HidapiBackend final : public HidBackend {
public:
    std::vector<HidDeviceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) override
    {
        std::vector<HidDeviceInfo> entries;
        if (!initialised())
            return entries;
        hid_device_info* list = hid_enumerate(vendorId, productId);
        // hidapi gives a null list when it finds nothing; the loop is then skipped, and freeing
        // null is allowed.
        for (hid_device_info* entry = list; entry; entry = entry->next) {
            // The strings are copied because the list that holds them is freed below.
            entries.push_back(HidDeviceInfo{
                .path = entry->path ? entry->path : "",
                .vendor_id = entry->vendor_id,
                .product_id = entry->product_id,
                .release_number = entry->release_number,
                .serial_number = wideToUtf8(entry->serial_number),
                .manufacturer_string = wideToUtf8(entry->manufacturer_string),
                .product_string = wideToUtf8(entry->product_string),
                .usage_page = entry->usage_page,
                .usage = entry->usage,
                .interface_number = entry->interface_number,
            });
        }
        hid_free_enumeration(list);
        return entries;
    }

    std::unique_ptr<HidDevice> open(const std::string& path) override
    {
        if (!initialised())
            return nullptr;
        hid_device* device = hid_open_path(path.c_str());
        if (!device)
            return nullptr;
        return std::make_unique<HidapiDevice>(device);
    }

private:
    // hid_init until it succeeds once. Called under the HID lock, like every
    // other call of this back end.
    static bool initialised()
    {
        static bool ok = false;
        if (!ok)
            ok = hid_init() == 0;
        return ok;
    }
};

}  // namespace

std::shared_ptr<HidBackend> systemHidBackend()
{
    static const std::shared_ptr<HidBackend> kBackend = std::make_shared<HidapiBackend>();
    return kBackend;
}

}  // namespace tavix::peripheral
