// Printing through the real CUPS spooler: raw queues whose device is the
// capture back end, which records the bytes a printer would get.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "base/process.h"
#include "config/environment.h"
#include "peripheral/action.h"
#include "peripheral/peripheral.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/spooler.h"
#include "support/udev_network.h"

namespace tavix::peripheral {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A millisecond stamp far in the future, different in every test process, so
// that a test may predict the name of its print file under /tmp.
std::int64_t futureStamp()
{
    static std::mt19937_64 random(std::random_device{}());
    return 4102444800000 + static_cast<std::int64_t>(random() % 1000000000);
}

class Printing : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAVIX_REQUIRE_SPOOLER();
        auto [vendor, product] = test::freshPrinterIds();
        queue = std::make_unique<test::CaptureQueue>(vendor + "-" + product);
        printer = printerFor(vendor, product);
        // lpr finds the spooler as the agent's own commands do.
        tools.environment = config::sharedProcessEnvironment();
        tools.printFiles.directory = printDir.path().string();
    }

    Peripheral printerFor(const std::string& vendor, const std::string& product)
    {
        Peripheral p;
        p.TavixId = 17;
        p.VendorId = vendor;
        p.ProductId = product;
        p.SetDeviceLP();
        return p;
    }

    void TearDown() override
    {
        if (queue) {
            EXPECT_TRUE(fs::is_empty(printDir.path())) << "a print file was left behind";
        }
    }

    // Whether lpr itself accepts an empty file (asked on a queue of its own).
    static bool lprTakesEmptyFiles()
    {
        auto [vendor, product] = test::freshPrinterIds();
        test::CaptureQueue probe(vendor + "-" + product);
        test::ScratchDir dir;
        dir.write("empty", "");
        return base::runCommand({"lpr", "-P", probe.name(), (dir / "empty").string()}).has_value();
    }

    test::ScratchDir printDir;
    std::unique_ptr<test::CaptureQueue> queue;
    Peripheral printer;
    PeripheralTools tools;
};

TEST_F(Printing, RequestBodyArrivesByteForByte)
{
    std::string large(200 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + 3);
    const std::vector<std::string> bodies = {
        "plain text",
        std::string("\x1b@\x1b!\x08"
                    "Bold\x0a\x1d\x56\x41\x10"),  // ESC/POS: init, mode, cut
        "Smørrebrød € \xff\xfe\x80 raw high bytes",
        std::string("\0\0NUL\0inside\0", 14),
        "status",
        large,
    };
    for (const std::string& body : bodies) {
        broker::Reply reply = Action(printer, tools, body);
        EXPECT_EQ(reply.text, "OK");
        EXPECT_FALSE(reply.error) << reply.error->text();
    }
    auto jobs = queue->waitForJobs(bodies.size());
    ASSERT_EQ(jobs.size(), bodies.size()) << queue->pendingJobs();
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_TRUE(jobs[i] == bodies[i]) << "job " << i << " differs (" << jobs[i].size() << " bytes)";
}

TEST_F(Printing, EmptyBodyFollowsLprStatus)
{
    const bool accepted = lprTakesEmptyFiles();
    broker::Reply reply = Action(printer, tools, "");
    if (accepted) {
        EXPECT_EQ(reply.text, "OK");
    } else {
        // CUPS 2.4's lpr refuses an empty file ("No file in print request").
        EXPECT_EQ(reply.text, "ERROR");
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.error->text(), "exit status 1");
    }
    // A job after it still prints.
    EXPECT_EQ(printer.Print(tools, "after").text, "OK");
    auto jobs = queue->waitForJobs(accepted ? 2 : 1);
    if (accepted)
        EXPECT_THAT(jobs, ElementsAre("", "after"));
    else
        EXPECT_THAT(jobs, ElementsAre("after"));
}

TEST_F(Printing, ActivationReceiptIsTenJobsInOrder)
{
    printer.PrintActivationCode(tools, "A1B2-C3");
    auto jobs = queue->waitForJobs(10);
    EXPECT_THAT(jobs,
                ElementsAre("\x1b\x40", std::string("\x1b\x64\x05"), std::string("\x1d\x21\x10"), "Aktiveringskode",
                            std::string("\x1b\x64\x01"), std::string("\x1d\x21\x30"), "A1B2-C3",
                            std::string("\x1b\x64\x01"), std::string("\x1b\x64\x08"), std::string("\x0a\x1b\x69")));
    EXPECT_EQ(queue->pendingJobs(), "");
}

// An empty code is an empty seventh job. Where lpr takes empty files the
// receipt prints whole; where it refuses them, that job fails and ends the
// receipt: the three after it are not handed over.
TEST_F(Printing, ActivationReceiptWithEmptyCode)
{
    const bool accepted = lprTakesEmptyFiles();
    test::LogCapture log;
    printer.PrintActivationCode(tools, "");
    std::vector<std::string> expected = {"\x1b\x40",        std::string("\x1b\x64\x05"), std::string("\x1d\x21\x10"),
                                         "Aktiveringskode", std::string("\x1b\x64\x01"), std::string("\x1d\x21\x30")};
    if (accepted) {
        expected.insert(expected.end(),
                        {"", std::string("\x1b\x64\x01"), std::string("\x1b\x64\x08"), std::string("\x0a\x1b\x69")});
    } else {
        EXPECT_THAT(log.text(), HasSubstr("job 7 of 10 failed"));
        EXPECT_THAT(log.text(), HasSubstr("jobs 8 to 10 not handed over"));
    }
    auto jobs = queue->waitForJobs(expected.size());
    EXPECT_EQ(jobs, expected);
}

TEST_F(Printing, PrinterCommandsSendTheirBytes)
{
    printer.Feed(tools, 0);
    printer.Feed(tools, 9);
    printer.Feed(tools, 10);  // seven hex digits: nothing
    printer.Feed(tools, -1);  // not a hex digit: nothing
    printer.SetFontSize(tools, 0);
    printer.SetFontSize(tools, 2);
    printer.SetFontSize(tools, 4);
    printer.CutPaper(tools);
    printer.InitPrint(tools);
    printer.Println(tools, "line");
    auto jobs = queue->waitForJobs(9);
    EXPECT_THAT(jobs, ElementsAre(std::string("\x1b\x64\x00", 3), std::string("\x1b\x64\x09"),
                                  std::string("\x1d\x21\x10"), std::string("\x1d\x21\x20"), std::string("\x1d\x21\x10"),
                                  std::string("\x0a\x1b\x69"), "\x1b\x40", "line", std::string("\x1b\x64\x01")));
}

TEST_F(Printing, NothingForARecordThatCannotPrint)
{
    Peripheral drawer = printer;
    drawer.CanPrint = false;
    drawer.IsCashDrawer = true;
    drawer.PrintActivationCode(tools, "CODE");
    drawer.Println(tools, "x");
    broker::Reply reply = drawer.Print(tools, "x");
    EXPECT_EQ(reply.text, "");
    // A job sent afterwards is the only one that arrives.
    ASSERT_EQ(printer.Print(tools, "sentinel").text, "OK");
    EXPECT_THAT(queue->waitForJobs(1), ElementsAre("sentinel"));
}

TEST_F(Printing, MissingQueueGivesErrorAndLeavesNoFile)
{
    auto [vendor, product] = test::freshPrinterIds();  // no queue of that name
    Peripheral orphan = printerFor(vendor, product);
    // The real /tmp, at a predictable name.
    const std::int64_t stamp = futureStamp();
    tools.printFiles = PrintFileOptions{.directory = "/tmp", .clockMs = [stamp] { return stamp; }};
    broker::Reply reply = Action(orphan, tools, "text");
    EXPECT_EQ(reply.text, "ERROR");
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->text(), "exit status 1");
    EXPECT_FALSE(fs::exists("/tmp/" + std::to_string(stamp)));
    EXPECT_FALSE(fs::exists("/tmp/" + std::to_string(stamp) + "-1"));
}

TEST_F(Printing, PlantedLinkInTmpIsNeverWrittenThrough)
{
    test::ScratchDir elsewhere;
    elsewhere.write("victim", "precious");
    const std::int64_t stamp = futureStamp();
    const fs::path planted = "/tmp/" + std::to_string(stamp);
    fs::create_symlink(elsewhere / "victim", planted);
    tools.printFiles = PrintFileOptions{.directory = "/tmp", .clockMs = [stamp] { return stamp; }};
    broker::Reply reply = printer.Print(tools, "job bytes");
    EXPECT_EQ(reply.text, "OK");
    EXPECT_THAT(queue->waitForJobs(1), ElementsAre("job bytes"));
    EXPECT_EQ(elsewhere.read("victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_FALSE(fs::exists("/tmp/" + std::to_string(stamp) + "-1"));
    fs::remove(planted);
}

// A small tmpfs mounted on a scratch directory for the object's life: a file
// system that really runs full. Needs root.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const fs::path& at) : at_(at)
    {
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0700") != 0)
            throw std::runtime_error("mount tmpfs on " + at_.string() + ": " + std::strerror(errno));
    }
    ~SmallTmpfs() { ::umount2(at_.c_str(), MNT_DETACH); }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    // Fills the file system with a file of its own, then gives `room` bytes
    // of it back.
    void fillLeaving(off_t room) const
    {
        const fs::path filler = at_ / "filler";
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        off_t size = 0;
        for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;)
            size += n;
        EXPECT_EQ(errno, ENOSPC);
        ASSERT_EQ(::ftruncate(fd, size - room), 0);
        ::close(fd);
    }

private:
    fs::path at_;
};

// A full disk under the print directory, with no room at all or room for
// only part of the receipt: the job answers "ERROR", leaves no file, and
// the spooler never sees it (the next job is the queue's first).
TEST_F(Printing, ReceiptThatDoesNotFitOnTheDiskIsAnErrorAndNoJob)
{
    if (!test::runningAsRoot()) {
        if (test::underCi())
            FAIL() << "mounting a tmpfs needs root";
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const std::string receipt(15360, 'r');
    const struct {
        const char* name;
        off_t room;
    } cases[] = {{"NoRoom", 0}, {"RoomForPart", 4096}};
    std::size_t printed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir mountPoint;
        SmallTmpfs tmpfs(mountPoint.path());
        tmpfs.fillLeaving(c.room);
        PeripheralTools onFullDisk = tools;
        onFullDisk.printFiles.directory = mountPoint.path().string();

        broker::Reply reply = printer.Print(onFullDisk, receipt);
        EXPECT_EQ(reply.text, "ERROR");
        ASSERT_TRUE(reply.error);
        EXPECT_THAT(reply.error->text(), ::testing::StartsWith("write " + mountPoint.path().string() + "/"));
        EXPECT_THAT(reply.error->text(), ::testing::EndsWith(": no space left on device"));
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(mountPoint.path()))
            left.push_back(entry.path().filename().string());
        EXPECT_THAT(left, ElementsAre("filler"));
        EXPECT_EQ(queue->pendingJobs(), "");

        // Jobs reach the capture in order: had the failed one been handed to
        // the spooler, it would come first.
        EXPECT_EQ(printer.Print(tools, "next receipt").text, "OK");
        ++printed;
        auto jobs = queue->waitForJobs(printed);
        EXPECT_EQ(jobs, std::vector<std::string>(printed, "next receipt"));
    }
}

TEST_F(Printing, TwoPrintersInTheSameInstantGetTheirOwnBytes)
{
    auto [vendor, product] = test::freshPrinterIds();
    test::CaptureQueue secondQueue(vendor + "-" + product);
    Peripheral second = printerFor(vendor, product);
    // The same millisecond for both, in the same directory.
    const std::int64_t stamp = futureStamp();
    tools.printFiles.clockMs = [stamp] { return stamp; };

    constexpr int kRounds = 5;
    std::barrier together(2);
    std::vector<std::string> replies[2];
    auto run = [&](const Peripheral& p, int index) {
        for (int round = 0; round < kRounds; ++round) {
            together.arrive_and_wait();
            replies[index].push_back(
                p.Print(tools, "printer " + std::to_string(index) + " job " + std::to_string(round)).text);
        }
    };
    std::thread first([&] { run(printer, 0); });
    std::thread other([&] { run(second, 1); });
    first.join();
    other.join();

    for (int index = 0; index < 2; ++index)
        EXPECT_EQ(replies[index], std::vector<std::string>(kRounds, "OK"));
    auto jobs0 = queue->waitForJobs(kRounds);
    auto jobs1 = secondQueue.waitForJobs(kRounds);
    ASSERT_EQ(jobs0.size(), static_cast<std::size_t>(kRounds));
    ASSERT_EQ(jobs1.size(), static_cast<std::size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(jobs0[round], "printer 0 job " + std::to_string(round));
        EXPECT_EQ(jobs1[round], "printer 1 job " + std::to_string(round));
    }
}

}  // namespace
}  // namespace tavix::peripheral
