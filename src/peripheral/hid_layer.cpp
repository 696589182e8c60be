/*
 * Turns textual USB ids into device entries and wraps an opened device so that back-end return
 * codes become base::Result values. A caller looks up an interface, opens its path, then reads or
 * writes through the handle. Lookup and opening share one process-wide mutex; reads, writes and
 * closing run without it.
 */
#include "peripheral/hid_layer.h"

#include <algorithm>

#include "base/mutex.h"

namespace tavix::peripheral {

base::Mutex& hidLock()
{
    // A function-local static is initialised once even when threads race for the first call, so
    // they all get the same mutex.
    static base::Mutex lock;
    return lock;
}

base::Result<std::uint16_t> parseUsbId(std::string_view text)
{
    auto quoted = [&] { return "parsing \"" + std::string(text) + "\": "; };
    if (text.empty())
        return base::fail(quoted() + "invalid syntax");
    std::uint32_t value = 0;
    bool overflow = false;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return base::fail(quoted() + "invalid syntax");
        // Past ffff the value is frozen, so long text cannot wrap the 32 bits, but the digits are
        // still checked: "12345g" is invalid syntax, not out of range. "1a2b" builds up as 1, 1a,
        // 1a2, 1a2b.
        if (!overflow) {
            value = value * 16 + static_cast<std::uint32_t>(digit);
            overflow = value > 0xffff;
        }
    }
    if (overflow)
        return base::fail(quoted() + "value out of range");
    return static_cast<std::uint16_t>(value);
}

base::Result<std::vector<HidDeviceInfo>> lookupHid(HidBackend& backend, std::string_view vendorId,
                                                   std::string_view productId)
{
    auto vendor = parseUsbId(vendorId);
    if (!vendor)
        return base::fail(vendor.error());
    auto product = parseUsbId(productId);
    if (!product)
        return base::fail(product.error());
    // Taken only after both ids have parsed, so bad text never waits for another thread's
    // enumeration.
    base::MutexLock lock(hidLock());
    return backend.enumerate(*vendor, *product);
}

base::Result<HidHandle> HidHandle::open(HidBackend& backend, const std::string& path)
{
    std::unique_ptr<HidDevice> device;
    {
        base::MutexLock lock(hidLock());
        device = backend.open(path);
    }
    if (!device)
        return base::fail("hidapi: failed to open device");
    return HidHandle(std::move(device));
}

base::Error HidHandle::failure()
{
    // A closed or moved-from handle has no device to ask, so its reads and writes end in the
    // unknown-failure text.
    std::string text = device_ ? device_->error() : std::string();
    if (text.empty())
        return base::Error{"hidapi: unknown failure"};
    return base::Error{"hidapi: " + text};
}

base::Result<int> HidHandle::write(std::span<const unsigned char> data)
{
    if (data.empty())
        return 0;
    if (!device_)
        return base::fail(failure());
    int written = device_->write(data.data(), data.size());
    if (written < 0)
        return base::fail(failure());
    return written;
}

base::Result<int> HidHandle::read(std::span<unsigned char> data, std::chrono::milliseconds bound)
{
    if (data.empty())
        return 0;
    if (!device_)
        return base::fail(failure());
    // The back end fills a buffer of our own, so a failed read never leaves
    // a partial report in the caller's.
    std::vector<unsigned char> report(data.size());
    int count = device_->read(report.data(), report.size(), bound);
    if (count < 0)
        return base::fail(failure());
    if (count == 0)
        return base::fail("hidapi: read timed out");
    // The cap keeps the copy within both buffers, whatever count the back end reports.
    std::size_t stored = std::min(static_cast<std::size_t>(count), data.size());
    std::copy_n(report.begin(), stored, data.begin());
    return static_cast<int>(stored);
}

void HidHandle::close()
{
    if (device_) {
        device_->close();
        device_.reset();
    }
}

}  // namespace tavix::peripheral
