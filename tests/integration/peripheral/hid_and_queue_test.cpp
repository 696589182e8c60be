// The production HID back end (hidapi on libusb) on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peripheral/action.h"
#include "peripheral/hid_layer.h"
#include "peripheral/peripheral.h"
#include "support/log_capture.h"

namespace tavix::peripheral {
namespace {

using ::testing::ElementsAre;

// The lookup tests count on no attached device having this vendor and product id; with one plugged
// in they would fail.
Peripheral unlikelyDevice()
{
    Peripheral p;
    p.TavixId = 17;
    p.VendorId = "fffe";
    p.ProductId = "fffd";
    return p;
}

TEST(Hidapi, LookupOnThisMachineFindsNothingAndSaysSo)
{
    Peripheral p = unlikelyDevice();
    const PeripheralTools tools;  // the system back end
    ASSERT_FALSE(tools.hid);
    auto info = p.HIDInfo(tools);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), "can't find hid. vendor id: fffe");
    EXPECT_FALSE(p.IsHID(tools));
    // Replaces the lookup's own error with a shorter one, and a failed lookup must leave the type
    // empty, as checked below.
    auto typed = p.SetDeviceHID(tools);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text(), "device not found");
    EXPECT_EQ(p.TypeIndicator, "");
}

TEST(Hidapi, DrawerRequestsFailAtTheLookup)
{
    Peripheral p = unlikelyDevice();
    // This flag makes "open" and "status" drawer requests; sent to a printer, "status" is just
    // text to print.
    p.IsCashDrawer = true;
    test::LogCapture log;
    for (std::string request : {"open", "status"}) {
        broker::Reply reply = Action(p, PeripheralTools{}, request);
        EXPECT_EQ(reply.text, "");
        ASSERT_TRUE(reply.error);
    }
    // One line for each of the two requests, so the second looks the device up again.
    EXPECT_THAT(log.lines(), ElementsAre("Finding HID error:  can't find hid. vendor id: fffe",
                                         "Finding HID error:  can't find hid. vendor id: fffe"));
}

TEST(Hidapi, OpeningAPathThatIsNoDeviceFails)
{
    // Goes straight to the open with no lookup before it, so the error is the open's and not
    // "can't find hid".
    auto handle = HidHandle::open(*systemHidBackend(), "/nonexistent/hid-path");
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().text(), "hidapi: failed to open device");
}

}  // namespace
}  // namespace tavix::peripheral
