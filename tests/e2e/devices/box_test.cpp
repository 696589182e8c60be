// The tavix binary on an emulated USB bus (umockdev): it and the tools it
// runs inherit the preload library and the test bed's directory, so its
// libudev monitor receives the test bed's uevents and its hidapi opens the
// emulated drawer. The cloud is the stand-in on loopback, requests come
// through the real RabbitMQ.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "devcloud/queue_request.h"
#include "e2e/devices/usb_testbed.h"
#include "support/broker_vhost.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/spooler.h"
#include "support/stand_in_cloud.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

class EmulatedBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAVIX_REQUIRE_UMOCKDEV();
        bed.emplace();
        bed->add("root_hub");
        cloud.setBrokerUrl(vhost.url());
        cloud.setAutoActivate(true);
    }

    void TearDown() override
    {
        if (tavix) {
            tavix->signal(SIGTERM);
            (void)tavix->wait(10s);
        }
    }

    // Starts tavix with the preload and the test bed, and waits until the
    // box's own queue is served.
    void startServedBox()
    {
        dir.write(".env", "TAVIX_CORE_API_URL=" + cloud.url() + "\n");
        auto environment = minimalEnvironment();
        environment["LD_PRELOAD"] = std::getenv("LD_PRELOAD");
        environment["UMOCKDEV_DIR"] = bed->root();
        tavix = std::make_unique<ChildProcess>(TAVIX_BINARY, std::vector<std::string>{"-v"},
                                               ChildProcess::Options{dir.path(), environment});
        ASSERT_TRUE(tavix->waitForOutput("Monitoring UEvent kernel message to user-space...", 10s)) << log();
        ASSERT_TRUE(cloud.waitForRequest("POST", "/tavixes", 20s)) << log();
        ASSERT_TRUE(vhost.waitForConsumers(queue("main"), 1, 30s)) << log();
    }

    std::string log() const { return tavix->stdoutText() + tavix->stderrText(); }

    std::string queue(const std::string& suffix) const
    {
        auto boxes = cloud.boxes();
        return std::to_string(boxes.empty() ? 0 : boxes[0].tavixId) + "-" + suffix;
    }

    ScratchDir dir;
    StandInCloud cloud;
    BrokerVhost vhost;
    std::optional<UsbTestbed> bed;
    std::unique_ptr<ChildProcess> tavix;
};

TEST_F(EmulatedBox, PlugEventsOfTheTestBedServeThePrinterAndTheDrawerAndPassTheMouseBy)
{
    // The supervisor cycle admits nothing from the listing: only the plug
    // events bring devices in.
    dir.write("allowed_peripherals.txt", "none\n");
    startServedBox();

    const std::string mouse = bed->add("mouse");
    const std::string printer = bed->add("receipt_printer");
    const std::string drawer = bed->add("cash_drawer");
    bed->replayIoctls("/dev/bus/usb/001/003", "cash_drawer_status");
    bed->uevent(mouse, "add");
    bed->uevent(printer, "add");
    bed->uevent(drawer, "add");

    ASSERT_TRUE(vhost.waitForConsumers(queue("04b8-0e15"), 1, 10s)) << log();
    ASSERT_TRUE(vhost.waitForConsumers(queue("0416-5011"), 1, 10s)) << log();
    // The drawer's status through the real hidapi in tavix: input reports 00,
    // then 80.
    auto reply = devcloud::sendQueueRequest({vhost.url(), queue("0416-5011"), "status", 10s});
    ASSERT_TRUE(reply) << reply.error().text() << log();
    EXPECT_EQ(*reply, "open");

    std::vector<std::tuple<std::string, std::string, std::string>> registered;
    const auto boxes = cloud.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    for (const auto& peripheral : boxes[0].peripherals)
        registered.emplace_back(peripheral.identifier, peripheral.name, peripheral.type);
    // The printer is named from the event's properties; the drawer by hidapi,
    // which reads no strings on the emulated bus. The mouse is not there.
    EXPECT_THAT(registered, UnorderedElementsAre(std::tuple(queue("04b8-0e15"), "EPSON - TM-T20II", "RECEIPT_PRINTER"),
                                                 std::tuple(queue("0416-5011"), "", "CASH_DRAWER")));
}

}  // namespace
}  // namespace tavix::test
