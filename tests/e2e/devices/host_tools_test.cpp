// The host's own tools on an emulated USB bus (umockdev): the real lsusb for
// the listing and the product names, libudev's monitor for the hot-plug
// events, hidapi on libusb for the cash drawer. The agent's functions run in
// this process, which main() started under umockdev's preload.
//
// Devices (tests/data/devices/): an EHCI root hub, an Epson TM-T20II receipt
// printer, a HID cash drawer, and a mouse that the host's udev rules leave
// unlabelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <tuple>

#include "agent/agent_state.h"
#include "agent/inventory.h"
#include "agent/udev_rules.h"
#include "agent/uevent_monitor.h"
#include "config/environment.h"
#include "e2e/devices/usb_testbed.h"
#include "peripheral/action.h"
#include "support/spooler.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

constexpr const char* kDrawerNode = "/dev/bus/usb/001/003";

class EmulatedBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAVIX_REQUIRE_UMOCKDEV();
        bed_.emplace();
        // The agent's host commands take their environment from this copy,
        // seeded once per process: the test bed's directory goes there too.
        config::processEnvironment().set("UMOCKDEV_DIR", bed_->root());
        hub = bed_->add("root_hub");
    }

    UsbTestbed& bed() { return *bed_; }

    std::string hub;

private:
    std::optional<UsbTestbed> bed_;
};

TEST_F(EmulatedBus, TheRealListingNamesEveryDeviceOnTheBus)
{
    bed().add("receipt_printer");
    bed().add("cash_drawer");
    bed().add("mouse");
    config::Config config;
    config.TavixId = 7;

    std::vector<std::tuple<int, std::string, std::string>> listed;
    const peripheral::PeripheralTools tools = agent::agentTools(config::sharedProcessEnvironment());
    for (const auto& record : agent::listUSBDevices(config, tools))
        listed.emplace_back(record.TavixId, record.GetVidPid(), record.Name);
    EXPECT_THAT(listed,
                UnorderedElementsAre(std::tuple(7, "1d6b:0002", "EHCI Host Controller"),
                                     std::tuple(7, "04b8:0e15", "TM-T20II"), std::tuple(7, "0416:5011", "Cash Drawer"),
                                     std::tuple(7, "046d:c077", "USB Optical Mouse")));
}

// The next item of the monitor's hand-over, nothing after `bound` (the
// monitor is then stopped, which ends the wait).
std::optional<agent::UeventItem> nextItem(agent::UeventMonitor& monitor, std::chrono::seconds bound)
{
    auto item = std::async(std::launch::async, [&] { return monitor.items().take(); });
    if (item.wait_for(bound) != std::future_status::ready)
        monitor.stop();
    return item.get();
}

TEST_F(EmulatedBus, TheMonitorPassesThePrinterAndDrawerEventsOfTheTestBedAndNotTheMouse)
{
    const std::string printer = bed().add("receipt_printer");
    const std::string drawer = bed().add("cash_drawer");
    const std::string mouse = bed().add("mouse");
    auto monitor = agent::UeventMonitor::connect();
    ASSERT_TRUE(monitor) << monitor.error().text();
    auto matcher = agent::getUdevMatcher();
    ASSERT_TRUE(matcher);
    (*monitor)->start(std::move(*matcher));

    // The mouse's events come first; the rules drop them, so the first item
    // handed over is the printer's.
    bed().uevent(mouse, "add");
    bed().uevent(printer, "add");
    bed().uevent(mouse, "remove");
    bed().uevent(drawer, "add");
    bed().uevent(printer, "remove");

    struct Seen {
        std::string action, devpath, type, vendor, product, name, node;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (int i = 0; i < 3; ++i) {
        auto item = nextItem(**monitor, 10s);
        ASSERT_TRUE(item) << "event " << i << " did not arrive";
        ASSERT_TRUE(std::holds_alternative<agent::UdevEvent>(*item)) << std::get<agent::UeventError>(*item).text;
        const auto& event = std::get<agent::UdevEvent>(*item);
        seen.push_back({event.action, "/sys" + event.devpath, event.property("DEVICETYPE"), event.property("VENDORID"),
                        event.property("PRODUCTID"), event.property("PRODUCT"), event.property("DEVNAME")});
    }
    EXPECT_EQ(seen[0], (Seen{"add", printer, "LP", "04b8", "0e15", "TM-T20II", "/dev/bus/usb/001/002"}));
    EXPECT_EQ(seen[1], (Seen{"add", drawer, "HID", "0416", "5011", "Cash Drawer", "/dev/bus/usb/001/003"}));
    EXPECT_EQ(seen[2], (Seen{"remove", printer, "LP", "04b8", "0e15", "TM-T20II", "/dev/bus/usb/001/002"}));
    (*monitor)->stop();
}

// hidapi on libusb finds the drawer on the emulated bus and opens it; its
// interrupt transfers are answered from an ioctl script. libusb keeps one
// device list per process, so these tests want a process each (as ctest
// runs them).
TEST_F(EmulatedBus, DrawerStatusComesFromTheSecondInputReportThroughHidapi)
{
    bed().add("cash_drawer");
    // Input reports 00 (closed), then 80 (open).
    bed().replayIoctls(kDrawerNode, "cash_drawer_status");
    auto record = agent::createPeripheral(7, "0416", "5011");
    const peripheral::PeripheralTools tools;  // the system's HID layer
    auto typed = record.SetDeviceHID(tools);
    ASSERT_TRUE(typed) << typed.error().text();
    // Control transfers are not replayed: hidapi reads no product string.
    EXPECT_EQ(record.Name, "");

    auto reply = peripheral::Action(record, tools, "status");
    EXPECT_FALSE(reply.error) << reply.error->text();
    EXPECT_EQ(reply.text, "open");
}

TEST_F(EmulatedBus, DrawerOpensWithOutputReport01ThroughHidapi)
{
    bed().add("cash_drawer");
    // The drawer takes exactly one output report, 01, on its out endpoint;
    // any other transfer fails.
    bed().replayIoctls(kDrawerNode, "cash_drawer_open");
    auto record = agent::createPeripheral(7, "0416", "5011");
    const peripheral::PeripheralTools tools;  // the system's HID layer
    ASSERT_TRUE(record.SetDeviceHID(tools));

    auto reply = peripheral::Action(record, tools, "open");
    EXPECT_FALSE(reply.error) << reply.error->text();
    EXPECT_EQ(reply.text, "OK");
    EXPECT_TRUE(reply.carriedOut);
}

}  // namespace
}  // namespace tavix::test
