// The peripheral slots of the cycle and the hot-plug event handling, in
// process, against the stand-in cloud, the real RabbitMQ and a fake `lsusb`
// on PATH that describes the bus; cash drawers sit on a simulated HID bus.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/attachment.h"
#include "agent/hotplug.h"
#include "agent/inventory.h"
#include "agent/peripheral_hooks.h"
#include "agent/supervisor.h"
#include "agent/usb_listing.h"
#include "agent_test_support.h"
#include "base/tasks.h"
#include "base/version.h"
#include "broker/carried_out_requests.h"
#include "broker/connection.h"
#include "config/config_file.h"
#include "config/environment.h"
#include "devcloud/queue_request.h"
#include "httpd/http_server.h"
#include "support/broker_vhost.h"
#include "support/eventually.h"
#include "support/exit_seam.h"
#include "support/fake_lsusb.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/simulated_drawer.h"
#include "support/spooler.h"
#include "support/stand_in_cloud.h"
#include "support/tcp_proxy.h"
#include "support/time_limits.h"
#include "support/udev_network.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr const char* kPrinterVid = "04b8";
constexpr const char* kPrinterPid = "0e15";
constexpr const char* kDrawerVid = "0416";
constexpr const char* kDrawerPid = "5011";

class Peripherals : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::installFakeLsusb(dir / "bin");
        // The host commands run with the agent's environment, the one its
        // configuration is loaded into.
        const char* path = std::getenv("PATH");
        environment.set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        oldCwd_ = std::filesystem::current_path();
        // The allow-list is read from the working directory.
        std::filesystem::current_path(dir.path());

        test::setUpFreshBox(dir, cloud, vhost, store);
    }

    void TearDown() override
    {
        test::closeBox(state);
        std::filesystem::current_path(oldCwd_);
    }

    void setBus(const std::vector<std::string>& devices) { test::setFakeUsbBus(dir / "bin", devices); }

    // Registers the box and activates it; the cycle after this one connects.
    void activateBox()
    {
        supervisor.checkState();
        ASSERT_TRUE(cloud.activate(store.current()->ActivationCode));
    }

    // Cycles until the box is connected and its queue served.
    void connectBox()
    {
        activateBox();
        supervisor.checkState();
        ASSERT_TRUE(state.conn());
        ASSERT_TRUE(vhost.waitForConsumers(std::to_string(store.current()->TavixId) + "-main", 1));
    }

    std::string queueOf(const char* vid, const char* pid) const
    {
        return std::to_string(store.current()->TavixId) + "-" + vid + "-" + pid;
    }

    std::vector<std::string> registeredIdentifiers() const
    {
        std::vector<std::string> identifiers;
        for (const auto& box : cloud.boxes())
            for (const auto& peripheral : box.peripherals)
                identifiers.push_back(peripheral.identifier + " " + peripheral.type + " " + peripheral.name);
        return identifiers;
    }

    test::ExitSeam exitSeam;
    test::ScratchDir dir;
    test::StandInCloud cloud;
    test::BrokerVhost vhost;
    std::shared_ptr<test::SimulatedDrawer> drawer =
        std::make_shared<test::SimulatedDrawer>(0x0416, 0x5011, "Cash Drawer X");
    std::shared_ptr<config::Environment> sharedEnvironment =
        std::make_shared<config::Environment>(std::map<std::string, std::string>{});
    config::Environment& environment = *sharedEnvironment;
    config::ConfigStore store{sharedEnvironment, dir.path()};
    AgentState state{store, drawer};
    Supervisor supervisor{state, peripheralHooks(state)};

private:
    std::filesystem::path oldCwd_;
};

TEST_F(Peripherals, ListingGivesOneNamedRecordPerDevice)
{
    setBus({"1d6b:0002 Linux Foundation 2.0 root hub", "04b8:0e15 TM-T20", "1d6b:0002 Linux Foundation 2.0 root hub"});
    auto records = listUSBDevices(*store.current(), state.tools());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].VendorId, "04b8");
    EXPECT_EQ(records[1].ProductId, "0e15");
    EXPECT_EQ(records[1].Name, "TM-T20");
    EXPECT_EQ(records[0].GetVidPid(), records[2].GetVidPid());
}

TEST_F(Peripherals, BeforeTheTokenDevicesAreNotRegistered)
{
    setBus({"04b8:0e15 TM-T20", "0416:5011 Drawer"});
    activateBox();
    EXPECT_TRUE(registeredIdentifiers().empty());
    EXPECT_TRUE(store.current()->Peripherals.empty());
}

TEST_F(Peripherals, PrinterAndDrawerAreRegisteredThenAttachedOnceEach)
{
    setBus({"04b8:0e15 TM-T20", "0416:5011 Drawer"});
    connectBox();
    // The cycle that connected ran its inventory before the token arrived.
    supervisor.checkState();
    const std::string id = std::to_string(store.current()->TavixId);
    EXPECT_THAT(store.current()->Peripherals, ElementsAre("04b80e15", "04165011"));
    EXPECT_THAT(registeredIdentifiers(), UnorderedElementsAre(id + "-04b8-0e15 RECEIPT_PRINTER TM-T20",
                                                              id + "-0416-5011 CASH_DRAWER Cash Drawer X"));
    ASSERT_TRUE(vhost.waitForConsumers(queueOf(kPrinterVid, kPrinterPid), 1));
    ASSERT_TRUE(vhost.waitForConsumers(queueOf(kDrawerVid, kDrawerPid), 1));

    // Later cycles find both queues consumed and start nothing more.
    supervisor.checkState();
    supervisor.checkState();
    EXPECT_EQ(vhost.consumers(queueOf(kPrinterVid, kPrinterPid)), 1);
    EXPECT_EQ(vhost.consumers(queueOf(kDrawerVid, kDrawerPid)), 1);
    EXPECT_EQ(registeredIdentifiers().size(), 2u);

    // The drawer's queue reaches the drawer.
    auto reply = devcloud::sendQueueRequest({vhost.url(), queueOf(kDrawerVid, kDrawerPid), "open", 10s});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, "OK");
    EXPECT_THAT(drawer->writes(), ElementsAre(std::vector<unsigned char>{0x01}));
}

TEST_F(Peripherals, AllowListEditTakesEffectWithoutRestart)
{
    setBus({"04b8:0e15 TM-T20", "0416:5011 Drawer"});
    dir.write(kAllowListFile, "# only the printer\n04b8:0e15\n");
    connectBox();
    supervisor.checkState();
    EXPECT_THAT(store.current()->Peripherals, ElementsAre("04b80e15"));

    dir.write(kAllowListFile, "04b8:0e15 0416:5011");
    supervisor.checkState();
    EXPECT_THAT(store.current()->Peripherals, ElementsAre("04b80e15", "04165011"));
    ASSERT_TRUE(vhost.waitForConsumers(queueOf(kDrawerVid, kDrawerPid), 1));

    // An empty list admits nothing: nothing new is registered.
    setBus({"04b8:0e15 TM-T20", "0416:5011 Drawer", "abcd:0001 Other"});
    dir.write(kAllowListFile, "");
    supervisor.checkState();
    EXPECT_THAT(store.current()->Peripherals, ElementsAre("04b80e15", "04165011"));
}

TEST_F(Peripherals, ShortStoredIdentifierIsSkippedWithALine)
{
    setBus({"04b8:0e15 TM-T20"});
    connectBox();
    ASSERT_TRUE(config::WriteConfig(store.current()->Identifier, store.current()->ActivationCode,
                                    std::to_string(store.current()->TavixId), store.current()->ConnectionString,
                                    {"04b8", "04b80e15"}, store.current()->Token, dir.path()));
    ASSERT_TRUE(store.reload());
    test::LogCapture log;
    addRegisteredPeripherals(state);
    EXPECT_THAT(log.lines(), Contains("skipping stored peripheral identifier shorter than 8 characters: 04b8"));
    EXPECT_TRUE(vhost.waitForConsumers(queueOf(kPrinterVid, kPrinterPid), 1));
}

PlugEvent plug(const std::string& action, const std::string& type, const std::string& vid, const std::string& pid)
{
    PlugEvent event;
    event.action = action;
    event.deviceType = type;
    event.vendorId = vid;
    event.productId = pid;
    event.manufacturer = "Epson";
    event.productName = "TM-T88";
    event.devName = "/dev/usb/lp0";
    return event;
}

TEST_F(Peripherals, PluggedPrinterBecomesLineprintAndIsServedWithoutACycle)
{
    connectBox();
    handlePlugEvent(state, plug("add", "LP", "1a2b", "3c4d"));
    EXPECT_TRUE(state.lineprint().CanPrint);
    EXPECT_EQ(state.lineprint().GetVidPid(), "1a2b:3c4d");
    EXPECT_EQ(state.lineprint().Name, "Epson - TM-T88");
    EXPECT_EQ(state.lineprint().DevName, "/dev/usb/lp0");
    EXPECT_TRUE(vhost.waitForConsumers(queueOf("1a2b", "3c4d"), 1));
    // Stored in the file at once; the hot-plug path does not consult the
    // allow-list.
    EXPECT_THAT(config::loadEnvConfig(environment, dir.path())->Peripherals, Contains("1a2b3c4d"));
    const std::string id = std::to_string(store.current()->TavixId);
    EXPECT_THAT(registeredIdentifiers(), Contains(id + "-1a2b-3c4d RECEIPT_PRINTER Epson - TM-T88"));
}

TEST_F(Peripherals, PluggedHidDeviceWithoutHidDetailsGoesOnUntyped)
{
    connectBox();
    handlePlugEvent(state, plug("add", "HID", "beef", "0001"));  // not on the simulated bus
    EXPECT_FALSE(state.lineprint().CanPrint);
    const std::string id = std::to_string(store.current()->TavixId);
    EXPECT_THAT(registeredIdentifiers(), Contains(id + "-beef-0001 unknown_type Epson - TM-T88"));
    EXPECT_TRUE(vhost.waitForConsumers(queueOf("beef", "0001"), 1));
}

TEST_F(Peripherals, PluggedDrawerIsTypedFromItsHidDetails)
{
    connectBox();
    handlePlugEvent(state, plug("add", "HID", kDrawerVid, kDrawerPid));
    const std::string id = std::to_string(store.current()->TavixId);
    EXPECT_THAT(registeredIdentifiers(), Contains(id + "-0416-5011 CASH_DRAWER Cash Drawer X"));
    EXPECT_FALSE(state.lineprint().CanPrint);
}

TEST_F(Peripherals, PlugBeforeActivationOnlySetsLineprintAndRemovalRearmsTheReceipt)
{
    handlePlugEvent(state, plug("add", "LP", "1a2b", "3c4d"));
    EXPECT_TRUE(state.lineprint().CanPrint);
    EXPECT_TRUE(registeredIdentifiers().empty());  // not activated: nothing registered

    supervisor.checkState();  // registers the box, awaits activation, prints the receipt
    EXPECT_TRUE(state.activationCodePrinted.load());
    handlePlugEvent(state, plug("remove", "LP", "1a2b", "3c4d"));
    EXPECT_FALSE(state.activationCodePrinted.load());
    EXPECT_TRUE(state.lineprint().CanPrint);  // keeps the removed printer
    supervisor.checkState();
    EXPECT_TRUE(state.activationCodePrinted.load());
    EXPECT_TRUE(registeredIdentifiers().empty());
}

TEST_F(Peripherals, InventoryStoresEachIdentifierOnce)
{
    setBus({"04b8:0e15 TM-T20", "04b8:0e15 TM-T20"});
    connectBox();
    supervisor.checkState();
    EXPECT_THAT(store.current()->Peripherals, ElementsAre("04b80e15"));
    EXPECT_EQ(registeredIdentifiers().size(), 1u);
}

// A garbled listing line gives an id that tavix.conf cannot store (it holds
// ','). Registered, it could never be stored, so every pass would register
// it again: it is refused before the cloud is asked, on every pass, and the
// refusal is logged once. The device listed beside it is served as ever.
TEST_F(Peripherals, UnstorableIdIsNeverRegisteredAndLoggedOnce)
{
    static int round = 0;
    const std::string garbledVendor = "04b8," + std::to_string(::getpid()) + "-" + std::to_string(++round);
    setBus({"!" + garbledVendor + ":0e15", "0416:5011 Drawer"});
    test::LogCapture log;
    connectBox();
    for (int pass = 0; pass < 3; ++pass)
        supervisor.checkState();

    const std::string id = std::to_string(store.current()->TavixId);
    EXPECT_EQ(cloud.requestCount("POST", "/tavixes/" + id + "/peripherals"), 1);
    EXPECT_THAT(registeredIdentifiers(), ElementsAre(id + "-0416-5011 CASH_DRAWER Cash Drawer X"));
    EXPECT_THAT(store.current()->Peripherals, ElementsAre("04165011"));
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "tavix.conf: cannot store Peripherals: an entry holds ','"), 1);
}

// A cloud that takes peripheral registrations and never answers them costs
// one pass one request time-out, not one per device: the pass leaves the
// other devices to the next pass. A cloud that does answer, even with a body
// that does not decode, is asked for every device.
TEST_F(Peripherals, SilentCloudCostsOneRegistrationAttemptPerPass)
{
    connectBox();
    // The same box, with cloud requests that give up after 300 ms.
    peripheral::PeripheralTools shortTimeOuts = state.tools();
    shortTimeOuts.cloud.connectTimeout = 300ms;
    shortTimeOuts.cloud.totalTimeout = 300ms;
    AgentState impatient{store, shortTimeOuts};
    auto silent = httpd::Server::start(nullptr);
    ASSERT_TRUE(silent) << silent.error().text();
    (*silent)->setSilent(true);
    auto garbled = httpd::Server::start(
        [](const httpd::Request&) { return httpd::Response::withBody(200, "text/html", "<html>busy</html>"); });
    ASSERT_TRUE(garbled) << garbled.error().text();
    auto pointAt = [&](const std::string& url) {
        dir.write(".env", "TAVIX_CORE_API_URL=" + url + "\n");
        ASSERT_TRUE(store.reload());
    };
    setBus({"04b8:0e15 TM-T20", "04b8:0e28 TM-T88", "04b8:0202 TM-U220"});

    pointAt((*silent)->baseUrl());
    for (std::size_t pass = 1; pass <= 2; ++pass) {
        inventoryPass(impatient);
        EXPECT_TRUE((*silent)->waitForRequests(pass, 10s));
        EXPECT_EQ((*silent)->requestCount(), pass);
    }
    EXPECT_TRUE(store.current()->Peripherals.empty());

    pointAt((*garbled)->baseUrl());
    inventoryPass(impatient);
    EXPECT_EQ((*garbled)->requestCount(), 3u);
    EXPECT_TRUE(store.current()->Peripherals.empty());

    pointAt(cloud.url());
    inventoryPass(impatient);
    EXPECT_THAT(store.current()->Peripherals, ElementsAre("04b80e15", "04b80e28", "04b80202"));
    (*silent)->stop();
}

// Hot-plug and the inventory pass find the same printer while the cloud takes
// its time over the registration (a slow uplink): whichever path comes
// second waits for the first and then finds the identifier stored. One
// registration and one stored identifier, whichever path starts first.
TEST_F(Peripherals, DeviceFoundByBothPathsAtOnceIsRegisteredAndStoredOnce)
{
    setBus({});
    connectBox();
    const std::string registrations = "/tavixes/" + std::to_string(store.current()->TavixId) + "/peripherals";
    cloud.setSlowAnswers("POST", "/peripherals", 1500ms);
    const struct {
        const char* name;
        bool hotplugFirst;
        const char* vendor;
        const char* product;
    } rounds[] = {{"InventoryFirst", false, "04b8", "0e15"}, {"HotplugFirst", true, "04b8", "0e28"}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        cloud.clearRequests();
        setBus({std::string(round.vendor) + ":" + round.product + " TM-T20"});
        const PlugEvent plugged = plug("add", "LP", round.vendor, round.product);
        const auto inventory = [&] { inventoryPass(state); };
        const auto hotplug = [&] { handlePlugEvent(state, plugged); };
        std::thread first(round.hotplugFirst ? std::function<void()>(hotplug) : inventory);
        // The first path's registration is with the cloud, unanswered.
        EXPECT_TRUE(cloud.waitForRequest("POST", registrations, 10s));
        (round.hotplugFirst ? std::function<void()>(inventory) : hotplug)();
        first.join();
        EXPECT_EQ(cloud.requestCount("POST", registrations), 1);
        const std::string stored = std::string(round.vendor) + round.product;
        const auto& held = store.current()->Peripherals;
        EXPECT_EQ(std::count(held.begin(), held.end(), stored), 1) << ::testing::PrintToString(held);
    }
    cloud.setSlowAnswers("POST", "/peripherals", 0ms);
}

// A tavix.conf that holds an identifier twice (an earlier version could
// write it so) loads, and the device gets one queue server.
TEST_F(Peripherals, IdentifierStoredTwiceIsServedOnce)
{
    setBus({"04b8:0e15 TM-T20"});
    connectBox();
    supervisor.checkState();
    ASSERT_THAT(store.current()->Peripherals, ElementsAre("04b80e15"));
    ASSERT_TRUE(store.update([](config::Config& next) { next.Peripherals = {"04b80e15", "04b80e15"}; }));
    ASSERT_THAT(store.current()->Peripherals, ElementsAre("04b80e15", "04b80e15"));
    const std::string queue = queueOf("04b8", "0e15");
    ASSERT_TRUE(vhost.deleteQueue(queue));
    ASSERT_TRUE(test::eventually([&] { return !state.conn()->isServed(queue); }, 30s));
    test::LogCapture log;
    addRegisteredPeripherals(state);
    ASSERT_TRUE(vhost.waitForConsumers(queue, 1));
    // A second server would have opened the queue as well by now.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(vhost.consumers(queue), 1);
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Open queue: " + queue), 1);
}

// The listing commands of a pass that hang end at their limits with their
// failure values: no devices when the listing hangs, no name when the
// product name command does. The limits pass once the hung command is
// running (held limits), so that a slow start of the listing that does
// answer cannot be taken for a hang.
TEST_F(Peripherals, HungListingCommandsGiveTheirFailureValues)
{
    peripheral::PeripheralTools limited = state.tools();
    limited.commandTimeLimits.deviceList = 300ms;
    limited.commandTimeLimits.productName = 300ms;
    const std::string hungMark = (dir / "hung").string();
    const std::string hang = "echo $$ > '" + hungMark + "'; sleep 1000 & exec sleep 1000";
    const struct {
        const char* name;
        std::string lsusb;
        std::vector<std::string> listed;  // "vid:pid name" of each record
    } cases[] = {
        {"ListingHangs", hang, {}},
        {"ProductNameHangs",
         "if [ \"$1\" = -v ]; then " + hang +
             "; fi\n"
             "echo 'Bus 001 Device 004: ID 04b8:0e15 Seiko Epson Corp.'",
         {"04b8:0e15 "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(hungMark);
        dir.write("bin/lsusb", "#!/bin/sh\n" + c.lsusb + "\n");
        std::vector<std::string> listed;
        {
            test::LimitsExpireWhen hung([&] { return std::filesystem::exists(hungMark); });
            for (const auto& record : listUSBDevices(*store.current(), limited))
                listed.push_back(record.GetVidPid() + " " + record.Name);
        }
        EXPECT_TRUE(std::filesystem::exists(hungMark));
        EXPECT_EQ(listed, c.listed);
    }
}

TEST_F(Peripherals, HotplugEventsWhileCyclesRunAreAllStoredAndServed)
{
    if (!test::runningAsRoot())
        GTEST_SKIP() << "netlink multicast on udev's group needs root";
    // The monitor's socket lives in a network namespace of the test's own;
    // the event task and the cycle talk to the cloud and the broker from the
    // host's, at the same time, and both write tavix.conf.
    setBus({"04b8:0e15 TM-T20"});
    connectBox();
    test::PrivateNetwork network;
    std::unique_ptr<UeventMonitor> monitor;
    network.run([&] {
        test::withUdevVisible([&] {
            auto connected = UeventMonitor::connect();
            ASSERT_TRUE(connected) << connected.error().text();
            monitor = std::move(*connected);
        });
    });
    ASSERT_TRUE(monitor);
    auto matcher = getUdevMatcher();
    ASSERT_TRUE(matcher);
    monitor->start(std::move(*matcher));
    std::thread task([&] { runEventTask(monitor->items(), [&](const PlugEvent& e) { handlePlugEvent(state, e); }); });

    std::vector<std::string> plugged;
    for (int i = 0; i < 4; ++i) {
        const std::string vid = "ab0" + std::to_string(i);
        plugged.push_back(vid);
        network.run([&] {
            ASSERT_TRUE(test::sendUdevMessage(test::udevMessage(
                {"ACTION=add", "DEVPATH=/devices/usb1/1-" + vid, "SUBSYSTEM=usb", "SEQNUM=" + std::to_string(i + 1),
                 "DEVICETYPE=LP", "VENDORID=" + vid, "PRODUCTID=0001", "MANUFACTURER=M", "PRODUCT=P"})));
        });
        supervisor.checkState();
    }
    for (const auto& vid : plugged)
        EXPECT_TRUE(vhost.waitForConsumers(queueOf(vid.c_str(), "0001"), 1)) << vid;
    monitor->stop();
    task.join();

    auto stored = config::loadEnvConfig(environment, dir.path());
    ASSERT_TRUE(stored);
    for (const auto& vid : plugged)
        EXPECT_THAT(stored->Peripherals, Contains(vid + "0001"));
    EXPECT_THAT(stored->Peripherals, Contains("04b80e15"));
    EXPECT_EQ(state.lineprint().ProductId, "0001");
}

// Whether the server of `queue` has seen its subscription end (the broker's
// cancel of a deleted queue reached it).
bool lapsed(AgentState& state, const std::string& queue)
{
    return test::eventually([&] { return !state.conn()->isServed(queue); }, 30s);
}

std::size_t countOf(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A queue deleted by an operator (or lost with the broker's data) is declared
// and served again by the next pass, or by the next hot-plug event of its
// device.
TEST_F(Peripherals, DeletedQueuesAreDeclaredAndServedAgainWithinOnePass)
{
    setBus({"04b8:0e15 TM-T20"});
    connectBox();
    supervisor.checkState();
    const std::string box = std::to_string(store.current()->TavixId) + "-main";
    const std::string printer = queueOf(kPrinterVid, kPrinterPid);
    ASSERT_TRUE(vhost.waitForConsumers(printer, 1));
    test::LogCapture log;

    ASSERT_TRUE(vhost.deleteQueue(box));
    ASSERT_TRUE(lapsed(state, box));
    supervisor.checkState();
    ASSERT_TRUE(vhost.waitForConsumers(box, 1));
    auto version = devcloud::sendQueueRequest({vhost.url(), box, "version", 10s});
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, "v" TAVIX_VERSION "\n");

    ASSERT_TRUE(vhost.deleteQueue(printer));
    ASSERT_TRUE(lapsed(state, printer));
    supervisor.checkState();
    EXPECT_TRUE(vhost.waitForConsumers(printer, 1));

    ASSERT_TRUE(vhost.deleteQueue(printer));
    ASSERT_TRUE(lapsed(state, printer));
    handlePlugEvent(state, plug("add", "LP", kPrinterVid, kPrinterPid));
    EXPECT_TRUE(vhost.waitForConsumers(printer, 1));

    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(countOf(lines, "Open queue: " + box), 1u);
    EXPECT_EQ(countOf(lines, "Open queue: " + printer), 2u);
    EXPECT_EQ(vhost.consumers(box), 1);
    EXPECT_EQ(vhost.consumers(printer), 1);
}

// After a start, the first cycle serves the present peripherals: it waits
// for the subscription of the box's server that it has just started before
// testing whether the box is served, so its attachment pass is not left to
// the next cycle, 15 s later. Only one cycle runs on the restarted agent.
TEST_F(Peripherals, AfterARestartPresentPeripheralsAreServedInTheFirstCycle)
{
    setBus({"04b8:0e15 TM-T20", "0416:5011 Drawer"});
    connectBox();
    supervisor.checkState();
    const std::string box = std::to_string(store.current()->TavixId) + "-main";
    const std::string printer = queueOf(kPrinterVid, kPrinterPid);
    const std::string drawerQueue = queueOf(kDrawerVid, kDrawerPid);
    ASSERT_TRUE(vhost.waitForConsumers(printer, 1));
    ASSERT_TRUE(vhost.waitForConsumers(drawerQueue, 1));

    // The process ends: its consumers go with its connection.
    test::closeBox(state);
    ASSERT_TRUE(test::eventually(
        [&] { return vhost.consumers(box) == 0 && vhost.consumers(printer) == 0 && vhost.consumers(drawerQueue) == 0; },
        30s));

    AgentState restarted{store, drawer};
    Supervisor firstCycle{restarted, peripheralHooks(restarted)};
    firstCycle.checkState();
    EXPECT_TRUE(vhost.waitForConsumers(printer, 1, 10s));
    EXPECT_TRUE(vhost.waitForConsumers(drawerQueue, 1, 10s));
    EXPECT_EQ(vhost.consumers(box), 1);
    auto reply = devcloud::sendQueueRequest({vhost.url(), drawerQueue, "status", 10s});
    EXPECT_TRUE(reply) << reply.error().text();
    test::closeBox(restarted);
}

// The worst moment for the broker link to fail: the receipt is with the
// spooler, the drawer is open, and neither request is acknowledged yet. The
// broker delivers both again; each is answered "OK" from the record of
// carried-out requests and done only once.
TEST_F(Peripherals, RequestsDeliveredAgainAfterTheirEffectAreNotDoneTwice)
{
    TAVIX_REQUIRE_SPOOLER();
    const auto [vid, pid] = test::freshPrinterIds();
    test::CaptureQueue spooler(vid + "-" + pid);
    test::TcpProxy proxy(5672);
    cloud.setBrokerUrl(vhost.url(proxy.port()));
    state.setCarriedOutRequests(broker::CarriedOutRequests::open(dir / kCarriedOutRequestsFileName));
    // lpr hands the job to the spooler, then waits until the test cut the link.
    dir.write("bin/lpr", "#!/bin/sh\n/usr/bin/lpr \"$@\" || exit $?\ntouch '" + (dir / "handed").string() +
                             "'\nwhile [ ! -e '" + (dir / "cut").string() + "' ]; do sleep 0.05; done\n");
    ASSERT_EQ(::chmod((dir / "bin" / "lpr").c_str(), 0755), 0);
    setBus({vid + ":" + pid + " TM-T20", "0416:5011 Drawer"});
    connectBox();
    supervisor.checkState();
    const std::string printer = queueOf(vid.c_str(), pid.c_str());
    const std::string till = queueOf(kDrawerVid, kDrawerPid);
    ASSERT_TRUE(vhost.waitForConsumers(printer, 1));
    ASSERT_TRUE(vhost.waitForConsumers(till, 1));
    test::LogCapture log;

    auto printed = std::async(std::launch::async, [&] {
        return devcloud::sendQueueRequest({vhost.url(), printer, "one receipt\n", 90s});
    });
    ASSERT_TRUE(test::eventually([&] { return dir.exists("handed"); }, 30s));
    proxy.cutAll();
    dir.write("cut", "");
    base::Result<std::string> reply = printed.get();
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, "OK");
    EXPECT_EQ(spooler.waitForJobs(1), std::vector<std::string>{"one receipt\n"});

    std::atomic<bool> cutOnOpen{true};
    drawer->afterEachWrite([&] {
        if (cutOnOpen.exchange(false))
            proxy.cutAll();
    });
    reply = devcloud::sendQueueRequest({vhost.url(), till, "open", 90s});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, "OK");
    EXPECT_EQ(drawer->writes().size(), 1u);
    EXPECT_FALSE(cutOnOpen.load());
    // Nothing more reaches the spooler: the first job was the only one.
    EXPECT_EQ(spooler.waitForJobs(2, 2s).size(), 1u);
    const std::vector<std::string> lines = log.lines();
    EXPECT_THAT(lines, Contains("Repeated request on queue " + printer + " answered with its first reply"));
    EXPECT_THAT(lines, Contains("Repeated request on queue " + till + " answered with its first reply"));
}

// A printer whose job waits for its bound holds only its own queue: the box's
// queue, a drawer and another printer answer meanwhile; then it answers
// "ERROR" and its job never prints.
TEST_F(Peripherals, PrinterInTroubleHoldsOnlyItsOwnQueue)
{
    TAVIX_REQUIRE_SPOOLER();
    const auto [vid, pid] = test::freshPrinterIds();
    test::CaptureQueue stuck(vid + "-" + pid, test::CaptureQueue::Printer::kWithFaults);
    const auto [otherVid, otherPid] = test::freshPrinterIds();
    test::CaptureQueue working(otherVid + "-" + otherPid);
    stuck.setFault("hang");
    environment.set("TAVIX_PRINT_BOUND_SECONDS", "8");
    setBus({vid + ":" + pid + " TM-T20", otherVid + ":" + otherPid + " TM-T88", "0416:5011 Drawer"});
    connectBox();
    supervisor.checkState();
    const std::string box = std::to_string(store.current()->TavixId) + "-main";
    const std::string stuckQueue = queueOf(vid.c_str(), pid.c_str());
    const std::string workingQueue = queueOf(otherVid.c_str(), otherPid.c_str());
    const std::string till = queueOf(kDrawerVid, kDrawerPid);
    for (const std::string& queue : {stuckQueue, workingQueue, till})
        ASSERT_TRUE(vhost.waitForConsumers(queue, 1)) << queue;

    auto stuckReply = std::async(std::launch::async, [&] {
        return devcloud::sendQueueRequest({vhost.url(), stuckQueue, "stuck receipt\n", 60s});
    });
    ASSERT_TRUE(test::eventually([&] { return stuck.pendingJobs() != ""; }, 20s));
    auto version = devcloud::sendQueueRequest({vhost.url(), box, "version", 10s});
    auto printed = devcloud::sendQueueRequest({vhost.url(), workingQueue, "other receipt\n", 10s});
    auto opened = devcloud::sendQueueRequest({vhost.url(), till, "open", 10s});
    EXPECT_EQ(stuckReply.wait_for(0s), std::future_status::timeout) << "answered before the others were asked";
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, "v" TAVIX_VERSION "\n");
    ASSERT_TRUE(printed) << printed.error().text();
    EXPECT_EQ(*printed, "OK");
    EXPECT_EQ(working.jobs(), std::vector<std::string>{"other receipt\n"});
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, "OK");

    base::Result<std::string> reply = stuckReply.get();
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, "ERROR");
    stuck.clearFault();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(stuck.jobs().empty());
    EXPECT_EQ(stuck.pendingJobs(), "");
}

}  // namespace
}  // namespace tavix::agent
