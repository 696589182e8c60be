// The production HID back end (hidapi on libusb) on this machine, and the
// consumer check of a peripheral's queue on the real broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "broker/connection.h"
#include "broker/queue_server.h"
#include "broker/tasks.h"
#include "peripheral/hid_layer.h"
#include "peripheral/peripheral.h"
#include "support/broker_vhost.h"
#include "support/log_capture.h"
#include "support/spooler.h"

namespace tavix::peripheral {
namespace {

using ::testing::ElementsAre;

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
    Peripheral p = unlikelyDevice();  // the system back end
    ASSERT_FALSE(p.hid);
    auto info = p.HIDInfo();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), "can't find hid. vendor id: fffe");
    EXPECT_FALSE(p.IsHID());
    auto typed = p.SetDeviceHID();
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text(), "device not found");
    EXPECT_EQ(p.TypeIndicator, "");
}

TEST(Hidapi, DrawerRequestsFailAtTheLookup)
{
    Peripheral p = unlikelyDevice();
    p.IsCashDrawer = true;
    test::LogCapture log;
    for (std::string request : {"open", "status"}) {
        broker::Reply reply = p.Action(request);
        EXPECT_EQ(reply.text, "");
        ASSERT_TRUE(reply.error);
    }
    EXPECT_THAT(log.lines(), ElementsAre("Finding HID error:  can't find hid. vendor id: fffe",
                                         "Finding HID error:  can't find hid. vendor id: fffe"));
}

TEST(Hidapi, OpeningAPathThatIsNoDeviceFails)
{
    auto handle = HidHandle::open(*systemHidBackend(), "/nonexistent/hid-path");
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().text(), "hidapi: failed to open device");
}

TEST(ConsumerCheck, TrueOnlyWhileTheQueueIsServed)
{
    test::BrokerVhost vhost;
    auto conn = broker::Dial(vhost.url());
    if (!conn) {
        if (test::underCi())
            FAIL() << "RabbitMQ is not running (scripts/services starts it): " << conn.error().text();
        GTEST_SKIP() << "RabbitMQ is not running: " << conn.error().text();
    }
    Peripheral drawer = unlikelyDevice();
    {
        test::LogCapture log;  // the failed inspection of a missing queue is logged
        EXPECT_FALSE(drawer.IsConnectedToMessageQueue(**conn));
    }

    auto record = std::make_shared<const Peripheral>(drawer);
    std::thread server([&] { broker::Serve(*conn, drawer.GetQueue(), requestHandler(record)); });
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        served = drawer.IsConnectedToMessageQueue(**conn);
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
    // Each check closed its channel again: only the server's stays open.
    EXPECT_TRUE(drawer.IsConnectedToMessageQueue(**conn));

    ASSERT_TRUE((*conn)->Close());
    server.join();
    EXPECT_FALSE(drawer.IsConnectedToMessageQueue(**conn));  // no channel on a closed connection
    EXPECT_TRUE(broker::waitForTasks(std::chrono::seconds(30))) << broker::runningTasks() << " tasks still run";
}

}  // namespace
}  // namespace tavix::peripheral
