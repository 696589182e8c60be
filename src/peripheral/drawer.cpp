// The cash drawer over HID.
#include <array>

#include "base/log.h"
#include "peripheral/hid_layer.h"
#include "peripheral/peripheral.h"

namespace tavix::peripheral {
namespace {

constexpr unsigned char kOpenReport = 0x01;
constexpr unsigned char kStatusClosed = 0x00;
constexpr unsigned char kStatusOpen = 0x80;

broker::Reply failed(base::Error error)
{
    return broker::Reply{.text = {}, .error = std::move(error)};
}

broker::Reply succeeded(std::string text)
{
    return broker::Reply{.text = std::move(text), .error = std::nullopt};
}

// Opens the drawer that the lookup found; either failure is logged with the
// line the drawer's requests use for it.
base::Result<HidHandle> openDrawer(const base::Result<HidDeviceInfo>& info, HidBackend& backend)
{
    if (!info) {
        base::log::failure("Finding HID error:  " + info.error().text());
        return base::fail(info.error());
    }
    auto handle = HidHandle::open(backend, info->path);
    if (!handle)
        base::log::failure("Open error:  " + handle.error().text());
    return handle;
}

}  // namespace

broker::Reply Peripheral::CashDrawerOpen(const PeripheralTools& tools, const std::string& /*arg*/) const
{
    auto handle = openDrawer(HIDInfo(tools), tools.hidBackend());
    if (!handle)
        return failed(handle.error());
    // The handle closes when it goes out of scope, on every way out.
    const std::array<unsigned char, 1> report{kOpenReport};
    auto written = handle->write(report);
    if (!written) {
        base::log::failure("Write failed: " + written.error().text());
        return failed(written.error());
    }
    base::log::printf("Written %d bytes\n", *written);
    broker::Reply reply = succeeded("OK");
    reply.carriedOut = true;  // the drawer is open: never again for this request
    return reply;
}

broker::Reply Peripheral::CashDrawerStatus(const PeripheralTools& tools, const std::string& /*arg*/) const
{
    auto handle = openDrawer(HIDInfo(tools), tools.hidBackend());
    if (!handle)
        return failed(handle.error());
    std::array<unsigned char, 1> buf{0x01};
    // The first report's outcome is not looked at; the second one decides
    // when it arrives, else the first one's byte (or the preset) stays.
    (void)handle->read(buf, tools.statusReadBound);
    auto second = handle->read(buf, tools.statusReadBound);
    if (!second)
        base::log::failure("Unable to read status:  " + second.error().text());
    handle->close();
    switch (buf[0]) {
    case kStatusClosed:
        return succeeded("closed");
    case kStatusOpen:
        return succeeded("open");
    default:
        return failed(base::Error{"unknown status"});
    }
}

}  // namespace tavix::peripheral
