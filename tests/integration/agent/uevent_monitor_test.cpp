// The hot-plug monitor on a real netlink socket of udev's group, in a network
// namespace of each test's own, fed udev-format messages as udevd sends them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/hotplug.h"
#include "agent/uevent_monitor.h"
#include "support/ci.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/udev_network.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;
using test::underCi;
using ::testing::HasSubstr;

std::vector<std::string> deviceEvent(const std::string& action, const std::string& deviceType, int seqnum,
                                     const std::string& vendorId = "1a2b", const std::string& productId = "3c4d")
{
    return {"ACTION=" + action,
            "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2",
            "SUBSYSTEM=usb",
            "SEQNUM=" + std::to_string(seqnum),
            "DEVNAME=/dev/bus/usb/001/007",
            "DEVICETYPE=" + deviceType,
            "VENDORID=" + vendorId,
            "PRODUCTID=" + productId,
            "MANUFACTURER=Epson",
            "PRODUCT=TM-T20"};
}

class UeventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::runningAsRoot()) {
            if (underCi())
                FAIL() << "netlink multicast on udev's group needs root";
            GTEST_SKIP() << "netlink multicast on udev's group needs root";
        }
        network_.emplace();
        network_->run([&] {
            test::withUdevVisible([&] {
                auto connected = UeventMonitor::connect();
                ASSERT_TRUE(connected) << connected.error().text();
                monitor_ = std::move(*connected);
            });
        });
        ASSERT_TRUE(monitor_);
        ASSERT_TRUE(monitor_->receivesUdevEvents());
        auto matcher = getUdevMatcher();
        ASSERT_TRUE(matcher);
        monitor_->start(std::move(*matcher));
    }

    void TearDown() override
    {
        if (monitor_)
            monitor_->stop();
    }

    void send(const std::vector<std::string>& properties, test::Sender sender = test::Sender::Root)
    {
        network_->run([&] {
            std::string error;
            ASSERT_TRUE(test::sendUdevMessage(test::udevMessage(properties), sender, &error)) << error;
        });
    }

    std::optional<UeventItem> next() { return monitor_->items().takeFor(10s); }

    UdevEvent nextEvent()
    {
        auto item = next();
        EXPECT_TRUE(item) << "nothing arrived";
        if (!item)
            return {};
        auto* event = std::get_if<UdevEvent>(&*item);
        EXPECT_TRUE(event) << std::get<UeventError>(*item).text;
        return event ? *event : UdevEvent{};
    }

    std::optional<test::PrivateNetwork> network_;
    std::unique_ptr<UeventMonitor> monitor_;
};

TEST_F(UeventMonitorTest, PrinterAddArrivesWithItsProperties)
{
    send(deviceEvent("add", "LP", 1));
    UdevEvent event = nextEvent();
    EXPECT_EQ(event.action, "add");
    EXPECT_EQ(event.devpath, "/devices/pci0000:00/0000:00:14.0/usb1/1-2");
    PlugEvent plug = readPlugEvent(event);
    EXPECT_EQ(plug.deviceType, "LP");
    EXPECT_EQ(plug.vendorId, "1a2b");
    EXPECT_EQ(plug.productId, "3c4d");
    EXPECT_EQ(plug.devName, "/dev/bus/usb/001/007");
    EXPECT_EQ(plug.name(), "Epson - TM-T20");
}

TEST_F(UeventMonitorTest, OnlyEventsOfTheRulesArePassed)
{
    // Each rejected message is followed by a marker; the marker must be the
    // next thing handed over.
    const std::vector<std::vector<std::string>> rejected = {
        deviceEvent("remove", "HID", 10),  // a drawer's removal
        deviceEvent("change", "LP", 11),
        deviceEvent("add", "", 12),
        {"ACTION=add", "DEVPATH=/devices/x", "SUBSYSTEM=usb", "SEQNUM=13"},  // not labelled
    };
    int seqnum = 100;
    for (const auto& message : rejected) {
        send(message);
        ++seqnum;
        send(deviceEvent("add", "HID", seqnum, "ffff", std::to_string(seqnum)));
        UdevEvent event = nextEvent();
        EXPECT_EQ(event.property("PRODUCTID"), std::to_string(seqnum)) << message[0];
    }
    send(deviceEvent("remove", "LP", 200));
    EXPECT_EQ(nextEvent().action, "remove");
}

TEST_F(UeventMonitorTest, MessageFromANonRootSenderIsIgnored)
{
    send(deviceEvent("add", "LP", 1, "dead", "0001"), test::Sender::Nobody);
    send(deviceEvent("add", "LP", 2, "beef", "0002"));
    UdevEvent event = nextEvent();
    EXPECT_EQ(event.property("VENDORID"), "beef");
}

TEST_F(UeventMonitorTest, UnparsableMessageIsReportedAndMonitoringGoesOn)
{
    // udev messages must carry ACTION, DEVPATH, SUBSYSTEM and SEQNUM, with an
    // action udev knows, and every property as NAME=value.
    const std::vector<std::vector<std::string>> unparsable = {
        {"ACTION=add", "DEVPATH=/devices/x", "SUBSYSTEM=usb", "DEVICETYPE=LP"},
        {"ACTION=frobnicate", "DEVPATH=/devices/x", "SUBSYSTEM=usb", "SEQNUM=5", "DEVICETYPE=LP"},
        {"ACTION=add", "DEVPATH=/devices/x", "SUBSYSTEM=usb", "SEQNUM=6", "GARBAGE", "DEVICETYPE=LP"},
    };
    for (const auto& message : unparsable) {
        send(message);
        auto item = next();
        ASSERT_TRUE(item);
        auto* error = std::get_if<UeventError>(&*item);
        ASSERT_TRUE(error) << message[0];
        EXPECT_THAT(error->text, HasSubstr("unable to parse udev message"));
    }
    send(deviceEvent("add", "LP", 7));
    EXPECT_EQ(nextEvent().action, "add");
}

TEST_F(UeventMonitorTest, EventTaskLogsErrorsAndHandsEventsOn)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PlugEvent> handled;
    std::thread task([&] {
        runEventTask(monitor_->items(), [&](const PlugEvent& e) {
            std::lock_guard lock(mutex);
            handled.push_back(e);
            changed.notify_all();
        });
    });
    test::LogCapture log;
    send({"ACTION=add", "DEVPATH=/devices/x", "SUBSYSTEM=usb", "DEVICETYPE=LP"});
    send(deviceEvent("add", "LP", 3));
    send(deviceEvent("remove", "LP", 4));
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return handled.size() >= 2; });
    }
    monitor_->stop();
    task.join();
    EXPECT_THAT(log.text(), HasSubstr("error in netlink.Matcher udev detection: unable to parse udev message: "));
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].action, "add");
    EXPECT_EQ(handled[1].action, "remove");
}

// Events of other subsystems never reach the socket (the kernel filters on
// udevd's subsystem hash), even one the rules would pass.
TEST_F(UeventMonitorTest, EventsOfOtherSubsystemsAreFilteredOutByTheKernel)
{
    auto blockDevice = deviceEvent("add", "LP", 1, "dead", "0001");
    blockDevice[2] = "SUBSYSTEM=block";
    send(blockDevice);
    auto printerNode = deviceEvent("add", "LP", 2, "beef", "0002");
    printerNode[2] = "SUBSYSTEM=usbmisc";
    send(printerNode);
    EXPECT_EQ(nextEvent().property("VENDORID"), "beef");
}

// A burst the socket cannot hold while nobody takes the events (the event
// task waits on a slow cloud): the loss is handed over as such, the event
// task logs it and asks for a listing of the bus, and the events after it
// still arrive.
TEST_F(UeventMonitorTest, BurstThatOverflowsTheSocketIsReportedAsLostEvents)
{
    constexpr int kBurst = 40000;
    network_->run([&] {
        for (int seqnum = 1; seqnum <= kBurst; ++seqnum)
            ASSERT_TRUE(test::sendUdevMessage(test::udevMessage(deviceEvent("add", "LP", seqnum)), test::Sender::Root));
    });
    std::atomic<int> handled{0};
    std::atomic<int> listingsAsked{0};
    test::LogCapture log;
    std::thread task([&] {
        runEventTask(
            monitor_->items(), [&](const PlugEvent&) { ++handled; }, [&] { ++listingsAsked; });
    });
    EXPECT_TRUE(test::eventually([&] { return listingsAsked.load() > 0; }, 30s));
    send(deviceEvent("add", "LP", kBurst + 1, "beef", "0001"));
    const int before = handled.load();
    EXPECT_TRUE(test::eventually([&] { return handled.load() > before; }, 30s));
    monitor_->stop();
    task.join();
    EXPECT_LT(handled.load(), kBurst + 1) << "nothing was lost";
    EXPECT_THAT(log.text(), HasSubstr(std::string(kEventsLostText) + "; listing the USB devices now"));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("unable to parse")));
}

TEST_F(UeventMonitorTest, StopEndsAReaderWaitingToHandOver)
{
    send(deviceEvent("add", "LP", 1));
    // Nobody takes: the reader waits in the hand-over until stopped.
    std::this_thread::sleep_for(50ms);
    monitor_->stop();
    EXPECT_FALSE(monitor_->items().take());
    monitor_->stop();  // idempotent
}

TEST(UeventMonitorWithoutUdev, LibudevLeavesTheSocketOutOfUdevsGroup)
{
    if (!test::runningAsRoot()) {
        if (underCi())
            FAIL() << "mount namespaces need root";
        GTEST_SKIP() << "mount namespaces need root";
    }
    test::PrivateNetwork network;
    network.run([] {
        test::withoutUdev([] {
            auto connected = UeventMonitor::connect();
            ASSERT_TRUE(connected) << connected.error().text();
            EXPECT_FALSE((*connected)->receivesUdevEvents());
        });
    });
}

}  // namespace
}  // namespace tavix::agent
