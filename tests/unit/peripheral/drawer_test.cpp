// Drawer requests and the request dispatch, against a simulated drawer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "peripheral/action.h"
#include "peripheral/peripheral.h"
#include "support/log_capture.h"
#include "support/simulated_drawer.h"

namespace tavix::peripheral {
namespace {

using ReadStep = test::SimulatedDrawer::ReadStep;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Drawer : public ::testing::Test {
protected:
    Drawer()
    {
        drawer.TavixId = 17;
        drawer.VendorId = "1a2b";
        drawer.ProductId = "3c4d";
        tools.hid = bus;
        tools.statusReadBound = std::chrono::milliseconds(30);
        EXPECT_TRUE(drawer.SetDeviceHID(tools));
    }

    void TearDown() override { EXPECT_EQ(bus->opens(), bus->closes()) << "a handle was left open"; }

    std::shared_ptr<test::SimulatedDrawer> bus = std::make_shared<test::SimulatedDrawer>(0x1a2b, 0x3c4d);
    Peripheral drawer;
    PeripheralTools tools;
    test::LogCapture log;
};

TEST_F(Drawer, OpenWritesOneReport01)
{
    broker::Reply reply = Action(drawer, tools, "open");
    EXPECT_EQ(reply.text, "OK");
    EXPECT_FALSE(reply.error);
    EXPECT_THAT(bus->writes(), ElementsAre(std::vector<unsigned char>{0x01}));
    EXPECT_THAT(log.lines(), ElementsAre("Written 1 bytes"));
    EXPECT_EQ(bus->opens(), 1);
    EXPECT_EQ(bus->reads(), 0);
}

TEST_F(Drawer, OtherRequestsDoNothing)
{
    for (std::string request : {"Open", "OPEN", "open\n", " open", "status ", "Status", "", "close"}) {
        broker::Reply reply = Action(drawer, tools, request);
        EXPECT_EQ(reply.text, "") << request;
        EXPECT_FALSE(reply.error) << request;
    }
    EXPECT_EQ(bus->opens(), 0);
    EXPECT_THAT(bus->writes(), IsEmpty());
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Drawer, StatusFromTheReportBytes)
{
    const struct {
        const char* name;
        std::vector<ReadStep> reads;
        std::string reply;  // empty: failure
        std::vector<std::string> logged;
    } cases[] = {
        {"closed", {ReadStep::answer({0x00}), ReadStep::answer({0x00})}, "closed", {}},
        {"open", {ReadStep::answer({0x00}), ReadStep::answer({0x80})}, "open", {}},
        {"open, longer report", {ReadStep::answer({0x80, 0x01, 0x02}), ReadStep::answer({0x80, 0xff})}, "open", {}},
        {"second read decides", {ReadStep::answer({0x80}), ReadStep::answer({0x00})}, "closed", {}},
        {"other byte", {ReadStep::answer({0x00}), ReadStep::answer({0x01})}, "", {}},
        {"other byte 0x81", {ReadStep::answer({0x00}), ReadStep::answer({0x81})}, "", {}},
        {"first read fails", {ReadStep::failure(), ReadStep::answer({0x80})}, "open", {}},
        {"second read fails, first decides",
         {ReadStep::answer({0x00}), ReadStep::failure()},
         "closed",
         {"Unable to read status:  hidapi: unknown failure"}},
        {"both fail",
         {ReadStep::failure(), ReadStep::failure()},
         "",
         {"Unable to read status:  hidapi: unknown failure"}},
        {"empty report keeps the preset",
         {ReadStep::answer({}), ReadStep::answer({})},
         "",
         {"Unable to read status:  hidapi: read timed out"}},
        {"silent drawer",
         {ReadStep::silence(), ReadStep::silence()},
         "",
         {"Unable to read status:  hidapi: read timed out"}},
        {"silent after one report",
         {ReadStep::answer({0x80}), ReadStep::silence()},
         "open",
         {"Unable to read status:  hidapi: read timed out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus->scriptReads(c.reads);
        int readsBefore = bus->reads();
        broker::Reply reply = Action(drawer, tools, "status");
        EXPECT_EQ(reply.text, c.reply);
        if (c.reply.empty()) {
            ASSERT_TRUE(reply.error);
            EXPECT_EQ(reply.error->text(), "unknown status");
        } else {
            EXPECT_FALSE(reply.error);
        }
        EXPECT_EQ(bus->reads() - readsBefore, 2);
        EXPECT_EQ(log.lines(), c.logged);
        EXPECT_EQ(bus->opens(), bus->closes());
    }
    EXPECT_THAT(bus->writes(), IsEmpty());
}

TEST_F(Drawer, SilentDrawerIsBoundedAndTheNextRequestIsServed)
{
    bus->scriptReads({});  // never answers
    auto start = std::chrono::steady_clock::now();
    broker::Reply status = Action(drawer, tools, "status");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status.text, "");
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->text(), "unknown status");
    // Two bounded reads, not a wait for ever.
    EXPECT_GE(took, 2 * tools.statusReadBound);
    EXPECT_EQ(bus->closes(), 1);

    broker::Reply open = Action(drawer, tools, "open");
    EXPECT_EQ(open.text, "OK");
    bus->scriptReads({ReadStep::answer({0x80}), ReadStep::answer({0x80})});
    EXPECT_EQ(Action(drawer, tools, "status").text, "open");
    EXPECT_EQ(bus->opens(), 3);
}

TEST_F(Drawer, DefaultBoundIsAFewSeconds)
{
    PeripheralTools fresh;
    EXPECT_EQ(fresh.statusReadBound, std::chrono::seconds(2));
}

TEST_F(Drawer, UnpluggedDrawerFailsAtTheLookup)
{
    bus->unplug();
    for (std::string request : {"open", "status"}) {
        broker::Reply reply = Action(drawer, tools, request);
        EXPECT_EQ(reply.text, "") << request;
        ASSERT_TRUE(reply.error) << request;
        EXPECT_EQ(reply.error->text(), "can't find hid. vendor id: 1a2b");
        EXPECT_THAT(log.lines(), ElementsAre("Finding HID error:  can't find hid. vendor id: 1a2b"));
    }
    EXPECT_EQ(bus->opens(), 0);
}

TEST_F(Drawer, BadIdsFailAtTheLookup)
{
    drawer.VendorId = "xyz";
    broker::Reply reply = Action(drawer, tools, "open");
    EXPECT_EQ(reply.text, "");
    EXPECT_THAT(log.lines(), ElementsAre("Finding HID error:  parsing \"xyz\": invalid syntax"));
}

TEST_F(Drawer, VanishedBetweenLookupAndOpen)
{
    bus->vanishOnOpen();
    for (std::string request : {"open", "status"}) {
        broker::Reply reply = Action(drawer, tools, request);
        EXPECT_EQ(reply.text, "") << request;
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.error->text(), "hidapi: failed to open device");
        EXPECT_THAT(log.lines(), ElementsAre("Open error:  hidapi: failed to open device"));
    }
    EXPECT_EQ(bus->opens(), 0);
    EXPECT_THAT(bus->writes(), IsEmpty());
}

TEST_F(Drawer, FailedWriteIsLoggedAndTheHandleClosed)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "hidapi: unknown failure"},
        {"Broken pipe", "hidapi: Broken pipe"},
    };
    for (const auto& [backendText, error] : cases) {
        bus->failWrites(backendText);
        broker::Reply reply = Action(drawer, tools, "open");
        EXPECT_EQ(reply.text, "");
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.error->text(), error);
        EXPECT_THAT(log.lines(), ElementsAre("Write failed: " + error));
    }
    EXPECT_EQ(bus->opens(), 2);
}

TEST(Dispatch, UntypedRecordAnswersNothing)
{
    auto bus = std::make_shared<test::SimulatedDrawer>(0x1a2b, 0x3c4d);
    Peripheral untyped;
    untyped.VendorId = "1a2b";
    untyped.ProductId = "3c4d";
    untyped.TypeIndicator = "HID";
    PeripheralTools tools;
    tools.hid = bus;
    for (std::string request : {"open", "status", "print me"}) {
        broker::Reply reply = Action(untyped, tools, request);
        EXPECT_EQ(reply.text, "");
        EXPECT_FALSE(reply.error);
    }
    EXPECT_EQ(bus->opens(), 0);
}

TEST(Dispatch, DrawerIsNeverPrintedOn)
{
    auto bus = std::make_shared<test::SimulatedDrawer>(0x1a2b, 0x3c4d);
    Peripheral both;
    both.VendorId = "1a2b";
    both.ProductId = "3c4d";
    both.IsCashDrawer = true;
    both.CanPrint = true;
    PeripheralTools tools;
    tools.hid = bus;
    broker::Reply reply = Action(both, tools, "hello");
    EXPECT_EQ(reply.text, "");
    EXPECT_FALSE(reply.error);
}

TEST(Dispatch, PrinterRefusesWhenItCannotPrint)
{
    Peripheral p;
    broker::Reply reply = p.Print(PeripheralTools{}, "text");
    EXPECT_EQ(reply.text, "");
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->text(), "unable to print to this peripheral");
}

TEST(Dispatch, HandlerOwnsItsRecord)
{
    auto bus = std::make_shared<test::SimulatedDrawer>(0x1a2b, 0x3c4d);
    auto record = std::make_shared<Peripheral>();
    record->VendorId = "1a2b";
    record->ProductId = "3c4d";
    PeripheralTools tools;
    tools.hid = bus;
    ASSERT_TRUE(record->SetDeviceHID(tools));
    broker::RequestHandler handler = requestHandler(record, tools);
    record.reset();
    test::LogCapture log;
    EXPECT_EQ(handler("open").text, "OK");
    EXPECT_EQ(bus->writes().size(), 1u);
}

}  // namespace
}  // namespace tavix::peripheral
