// The tavix binary with its peripherals: a fake `lsusb` on PATH describes the
// bus, udev-format messages play the udev daemon, print jobs go through the
// real CUPS to capture queues, requests come through the real RabbitMQ from
// the stand-in cloud. tavix runs in a network namespace of the test's own, so
// the test's udev messages reach no other process; the broker and the cloud
// are forwarded into it on their loopback ports.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/process.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "config/config_store.h"
#include "devcloud/queue_request.h"
#include "support/broker_vhost.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_lsusb.h"
#include "support/scratch_dir.h"
#include "support/spooler.h"
#include "support/stand_in_cloud.h"
#include "support/udev_network.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Where libudev would leave tavix out of udev's group (no udev daemon, no
// devtmpfs), tavix runs in a mount namespace whose /run is a tmpfs holding
// "/run/udev/control" and, bound in, everything the host's /run holds (the
// spooler's socket among it).
constexpr const char* kWithUdevControl = R"(
host=$(mktemp -d) && mount --bind /run "$host" && mount -t tmpfs -o mode=755 tmpfs /run || exit 1
for entry in "$host"/* "$host"/.[!.]*; do
  [ -e "$entry" ] || continue
  target=/run/${entry##*/}
  if [ -d "$entry" ]; then mkdir -p "$target"; else : > "$target"; fi
  mount --bind "$entry" "$target"
done
mkdir -p /run/udev && : > /run/udev/control
exec "$@"
)";

const std::vector<std::string> kReceipt(const std::string& code)
{
    return {"\x1b\x40",     "\x1b\x64\x05", "\x1d\x21\x10", "Aktiveringskode", "\x1b\x64\x01",
            "\x1d\x21\x30", code,           "\x1b\x64\x01", "\x1b\x64\x08",    "\x0a\x1b\x69"};
}

class HotplugBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot()) {
            if (underCi())
                FAIL() << "network namespaces and udev's group need root";
            GTEST_SKIP() << "network namespaces and udev's group need root";
        }
        TAVIX_REQUIRE_SPOOLER();
        network_.emplace();
        brokerForward_.emplace(*network_, 5672);
        cloudForward_.emplace(*network_, cloud.port());
        cloud.setBrokerUrl(vhost.url());
        installFakeLsusb(dir / "bin");
    }

    void TearDown() override
    {
        if (tavix) {
            tavix->signal(SIGTERM);
            (void)tavix->wait(10s);
        }
    }

    void setBus(const std::vector<std::string>& devices) { setFakeUsbBus(dir / "bin", devices); }

    void start()
    {
        dir.write(".env", "TAVIX_CORE_API_URL=" + cloud.url() + "\n");
        auto environment = minimalEnvironment();
        environment["PATH"] = (dir / "bin").string() + ":" + environment["PATH"];
        std::vector<std::string> args{"--net=" + network_->path()};
        if (!hostLibudevJoinsUdevGroup())
            args.insert(args.end(),
                        {"unshare", "--mount", "--propagation", "private", "sh", "-c", kWithUdevControl, "sh"});
        args.insert(args.end(), {TAVIX_BINARY, "-v"});
        tavix =
            std::make_unique<ChildProcess>("/usr/bin/nsenter", args, ChildProcess::Options{dir.path(), environment});
        ASSERT_TRUE(tavix->waitForOutput("Monitoring UEvent kernel message to user-space...", 10s)) << log();
    }

    std::string log() const { return tavix->stdoutText() + tavix->stderrText(); }

    void send(const std::string& action, const std::string& type, const std::string& vid, const std::string& pid)
    {
        static int seqnum = 0;
        const std::vector<std::string> properties = {"ACTION=" + action,   "DEVPATH=/devices/pci0000:00/usb1/1-" + vid,
                                                     "SUBSYSTEM=usb",      "SEQNUM=" + std::to_string(++seqnum),
                                                     "DEVICETYPE=" + type, "VENDORID=" + vid,
                                                     "PRODUCTID=" + pid,   "MANUFACTURER=Epson",
                                                     "PRODUCT=TM-T88",     "DEVNAME=/dev/usb/lp0"};
        network_->run([&] {
            std::string error;
            ASSERT_TRUE(sendUdevMessage(udevMessage(properties), Sender::Root, &error)) << error;
        });
    }

    int tavixId()
    {
        auto boxes = cloud.boxes();
        return boxes.empty() ? 0 : boxes[0].tavixId;
    }

    // Waits until the box's own queue is served.
    void waitUntilServed()
    {
        ASSERT_TRUE(cloud.waitForRequest("POST", "/tavixes", 20s)) << log();
        ASSERT_TRUE(vhost.waitForConsumers(std::to_string(tavixId()) + "-main", 1, 30s)) << log();
    }

    std::string storedPeripherals()
    {
        std::string conf = dir.read("tavix.conf");
        auto at = conf.find("TAVIX_PERIPHERALS=");
        return at == std::string::npos ? "" : conf.substr(at, conf.find('\n', at) - at);
    }

    base::Result<std::string> request(const std::string& queue, const std::string& body)
    {
        // The stand-in cloud's request sender, in process: bodies may hold NUL.
        return devcloud::sendQueueRequest({vhost.url(), queue, body, 10s});
    }

    ScratchDir dir;
    StandInCloud cloud;
    BrokerVhost vhost;
    std::unique_ptr<ChildProcess> tavix;

private:
    std::optional<PrivateNetwork> network_;
    std::optional<NetnsForwarder> brokerForward_;
    std::optional<NetnsForwarder> cloudForward_;
};

TEST_F(HotplugBox, AwaitingBoxPrintsTheReceiptOnAPluggedPrinterAndAgainAfterARemoval)
{
    auto [vid, pid] = freshPrinterIds();
    CaptureQueue printer(vid + "-" + pid);
    start();
    ASSERT_TRUE(tavix->waitForOutput("no connection string found, continuing polling", 20s)) << log();
    std::string code = cloud.boxes().at(0).activationCode;

    send("add", "LP", vid, pid);
    // Printed by the next cycle's connection-string step.
    auto jobs = printer.waitForJobs(10, 40s);
    EXPECT_EQ(jobs, kReceipt(code)) << log();

    // A drawer's removal does not pass the rules: nothing is printed again...
    send("remove", "HID", "0416", "5011");
    // ...a printer's removal re-arms the receipt for the next cycle.
    send("remove", "LP", vid, pid);
    jobs = printer.waitForJobs(20, 40s);
    ASSERT_EQ(jobs.size(), 20u) << log();
    EXPECT_EQ(std::vector<std::string>(jobs.begin() + 10, jobs.end()), kReceipt(code));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(printer.jobs().size(), 20u);
}

// A box awaiting activation whose printer takes jobs and never finishes them
// (jammed, or switched off while its back end waits for it), with the print
// bound at its default of 30 s. The operator activates the box as soon as
// the receipt's first job reaches the spooler: the box is served after one
// bound and one cycle, not ten bounds (its other nine jobs are never handed
// over), and no job of the receipt is left in the spooler. The time from
// activation to service is printed.
TEST_F(HotplugBox, HangingPrinterDoesNotHoldTheActivationBack)
{
    auto [vid, pid] = freshPrinterIds();
    CaptureQueue printer(vid + "-" + pid, CaptureQueue::Printer::kWithFaults);
    printer.setFault("hang");
    start();
    ASSERT_TRUE(tavix->waitForOutput("no connection string found, continuing polling", 20s)) << log();
    const std::string code = cloud.boxes().at(0).activationCode;

    send("add", "LP", vid, pid);
    ASSERT_TRUE(eventually([&] { return !printer.pendingJobs().empty(); }, 40s)) << log();
    ASSERT_TRUE(cloud.activate(code));
    const auto activated = std::chrono::steady_clock::now();
    ASSERT_TRUE(vhost.waitForConsumers(std::to_string(tavixId()) + "-main", 1, 200s)) << log();
    const auto servedAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - activated);
    std::cout << "activation to service with a hanging printer: " << servedAfter.count() << " ms" << std::endl;
    // One bound (30 s) and a cycle (15 s) with room for a loaded machine;
    // ten bounds would be 300 s.
    EXPECT_LT(servedAfter, 120s);
    EXPECT_THAT(log(), HasSubstr("jobs 2 to 10 not handed over"));
    EXPECT_EQ(printer.pendingJobs(), "");
    EXPECT_THAT(printer.jobs(), ::testing::IsEmpty());
}

TEST_F(HotplugBox, DevicesPluggedIntoAServedBoxAreServedAtOnce)
{
    cloud.setAutoActivate(true);
    start();
    waitUntilServed();
    const std::string id = std::to_string(tavixId());

    // A HID device whose HID lookup fails goes on untyped and is served all
    // the same (its handler answers nothing). Right after the event the test
    // asks the broker, over and over on a connection of its own, whether the
    // queue has a consumer: the first yes is the moment it was served. The
    // figures are measured, not asserted.
    auto observer = broker::Dial(vhost.url());
    ASSERT_TRUE(observer) << observer.error().text();
    auto served = [&](const std::string& queue) {
        auto channel = (*observer)->Channel();
        if (!channel)
            return false;
        bool consumed = (*channel)->HasConsumer(queue);
        (void)(*channel)->Close();
        return consumed;
    };
    std::vector<long> delays;
    for (int i = 0; i < 5; ++i) {
        auto [vid, pid] = freshPrinterIds();
        const std::string queue = id + "-" + vid + "-" + pid;
        auto plugged = std::chrono::steady_clock::now();
        send("add", "HID", vid, pid);
        while (!served(queue) && std::chrono::steady_clock::now() - plugged < 10s) {
        }
        delays.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - plugged).count()));
        auto reply = request(queue, "status");
        ASSERT_TRUE(reply) << reply.error().text() << log();
        EXPECT_EQ(*reply, "");
        EXPECT_THAT(storedPeripherals(), HasSubstr(vid + pid));
    }
    (void)(*observer)->Close();
    std::sort(delays.begin(), delays.end());
    std::cout << "plug-in event to queue served (ms, 5 devices, sorted):";
    for (long delay : delays)
        std::cout << " " << delay;
    std::cout << std::endl;
    RecordProperty("plug_to_served_median_ms", static_cast<int>(delays[2]));
    const auto box = cloud.boxes().at(0);
    ASSERT_EQ(box.peripherals.size(), 5u);
    EXPECT_EQ(box.peripherals[0].type, "unknown_type");
    EXPECT_EQ(box.peripherals[0].name, "Epson - TM-T88");

    // A printer: becomes the current printer, is served, and prints what the
    // broker brings, byte for byte.
    auto [vid, pid] = freshPrinterIds();
    CaptureQueue printer(vid + "-" + pid);
    const std::string queue = id + "-" + vid + "-" + pid;
    send("add", "LP", vid, pid);
    const std::string body = "\x1b\x40Kvittering \xc3\xa6\xc3\xb8\xc3\xa5\n\x1d\x56\x00";
    auto reply = request(queue, body);
    ASSERT_TRUE(reply) << reply.error().text() << log();
    EXPECT_EQ(*reply, "OK");
    EXPECT_THAT(printer.waitForJobs(1), ElementsAre(body));
    EXPECT_EQ(vhost.consumers(queue), 1);
}

TEST_F(HotplugBox, ListedDevicesAreRegisteredStoredAndServedAndTheAllowListIsReadAfresh)
{
    auto [vid1, pid1] = freshPrinterIds();
    auto [vid2, pid2] = freshPrinterIds();
    CaptureQueue first(vid1 + "-" + pid1);
    setBus({vid1 + ":" + pid1 + " First Printer", vid2 + ":" + pid2 + " Second Printer", "1d6b:0002 Root hub"});
    dir.write("allowed_peripherals.txt", vid1 + ":" + pid1 + "\n");
    cloud.setAutoActivate(true);
    start();
    waitUntilServed();
    const std::string id = std::to_string(tavixId());

    // The cycle after the token: the admitted printer is registered, stored
    // and served; the others are not admitted.
    ASSERT_TRUE(vhost.waitForConsumers(id + "-" + vid1 + "-" + pid1, 1, 40s)) << log();
    EXPECT_EQ(storedPeripherals(), "TAVIX_PERIPHERALS=" + vid1 + pid1);

    dir.write("allowed_peripherals.txt", vid1 + ":" + pid1 + "\n" + vid2 + ":" + pid2 + "\n");
    ASSERT_TRUE(vhost.waitForConsumers(id + "-" + vid2 + "-" + pid2, 1, 40s)) << log();
    EXPECT_EQ(storedPeripherals(), "TAVIX_PERIPHERALS=" + vid1 + pid1 + "," + vid2 + pid2);
    auto box = cloud.boxes().at(0);
    ASSERT_EQ(box.peripherals.size(), 2u);
    EXPECT_EQ(box.peripherals[0].identifier, id + "-" + vid1 + "-" + pid1);
    EXPECT_EQ(box.peripherals[0].name, "First Printer");
    EXPECT_EQ(box.peripherals[0].type, "RECEIPT_PRINTER");
    EXPECT_EQ(vhost.consumers(id + "-" + vid1 + "-" + pid1), 1);

    const std::string body = std::string("\x1b\x40line\0with NUL\n", 16);
    auto reply = request(id + "-" + vid1 + "-" + pid1, body);
    ASSERT_TRUE(reply) << reply.error().text() << log();
    EXPECT_EQ(*reply, "OK");
    EXPECT_THAT(first.waitForJobs(1), ElementsAre(body));
}

}  // namespace
}  // namespace tavix::test
