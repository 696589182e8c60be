// The package's print queue helper (packaging/tavix-print-queue), which the
// udev rules run when a receipt printer is plugged in, against the real CUPS
// scheduler: the queue it makes is raw (a job reaches the printer byte for
// byte: the capture back end plays the printer), a queue the spooler stopped
// is enabled again, and ids that are not four lower-case hex digits are
// refused before anything reaches the spooler.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/process.h"
#include "support/ci.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

const std::string kHelper = std::string(TAVIX_SOURCE_DIR) + "/packaging/tavix-print-queue";

class PrintQueueHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto running = base::runCommand({"lpstat", "-r"});
        if (::geteuid() != 0 || !running || running->find("scheduler is running") == std::string::npos ||
            !std::filesystem::exists("/usr/lib/cups/backend/capture")) {
            if (underCi())
                FAIL() << "needs root, a running CUPS scheduler and its capture back end";
            GTEST_SKIP() << "needs root, a running CUPS scheduler and its capture back end";
        }
        char text[8];
        std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>((::getpid() * 13 + 5) & 0xffff));
        product_ = text;
        std::filesystem::create_directories(capture());
        std::filesystem::permissions(capture(), std::filesystem::perms(0755));
    }
    void TearDown() override { (void)base::runCommand({"lpadmin", "-x", queue()}); }

    std::string queue() const { return "7b22-" + product_; }
    std::filesystem::path capture() const { return scratch_.path() / "capture"; }

    // Waits (bounded) for the capture back end to store one job; its bytes.
    std::string waitForJob() const
    {
        std::optional<std::filesystem::path> job;
        const bool stored = eventually(
            [&] {
                for (const auto& entry : std::filesystem::directory_iterator(capture())) {
                    const auto name = entry.path().filename().string();
                    if (name.starts_with("job-") && !name.ends_with(".part")) {
                        job = entry.path();
                        break;
                    }
                }
                return job.has_value();
            },
            60s);
        if (!stored) {
            ADD_FAILURE() << "no job reached the printer";
            return {};
        }
        std::ifstream in(*job, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    ScratchDir scratch_;
    std::string product_;
};

TEST_F(PrintQueueHelperTest, CreatesARawQueueThatPassesEveryByte)
{
    auto made = base::runCommand({kHelper, "--uri", "capture:" + capture().string(), "7b22", product_});
    ASSERT_TRUE(made) << made.error().text();

    auto options = base::runCommand({"lpoptions", "-p", queue()});
    ASSERT_TRUE(options);
    EXPECT_NE(options->find("printer-make-and-model='Local Raw Printer'"), std::string::npos) << *options;
    EXPECT_NE(options->find("printer-is-accepting-jobs=true"), std::string::npos) << *options;

    // Every byte value, ESC/POS codes and NUL included.
    std::string job;
    for (int i = 0; i < 256; ++i)
        job.push_back(static_cast<char>(i));
    job += "\x1b@receipt\n\x1dV\x41\x10";
    const auto file = scratch_.path() / "job.bin";
    std::ofstream(file, std::ios::binary) << job;
    auto printed = base::runCommand({"lpr", "-P", queue(), file.string()});
    ASSERT_TRUE(printed) << printed.error().text();
    EXPECT_EQ(waitForJob(), job);
}

TEST_F(PrintQueueHelperTest, EnablesAQueueTheSpoolerStoppedAndKeepsItsDevice)
{
    ASSERT_TRUE(base::runCommand({kHelper, "--uri", "capture:" + capture().string(), "7b22", product_}));
    ASSERT_TRUE(base::runCommand({"cupsdisable", queue()}));
    ASSERT_TRUE(base::runCommand({"cupsreject", queue()}));

    // As on a printer's next "add": no device given, the queue is known.
    auto again = base::runCommand({kHelper, "7b22", product_});
    ASSERT_TRUE(again) << again.error().text();
    auto state = base::runCommand({"lpstat", "-p", queue(), "-a", queue(), "-v", queue()});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->find("disabled"), std::string::npos) << *state;
    EXPECT_EQ(state->find("not accepting"), std::string::npos) << *state;
    EXPECT_NE(state->find("capture:" + capture().string()), std::string::npos) << *state;
}

TEST_F(PrintQueueHelperTest, RefusesIdsThatAreNotFourLowerCaseHexDigits)
{
    for (const std::string bad : {"7B22", "7b2", "7b222", "7b2g", "../x", "-p", "7b22;rm"}) {
        auto refused = base::runCommand({kHelper, "--uri", "capture:" + capture().string(), bad, product_});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().text(), "exit status 2") << bad;
    }
    EXPECT_FALSE(base::runCommand({"lpstat", "-v", queue()}));
}

TEST_F(PrintQueueHelperTest, WithoutADeviceToTellItCreatesNothing)
{
    // No --uri and a serial that no usb:// device of the spooler has.
    auto failed = base::runCommand({kHelper, "--serial", "NO-SUCH-SERIAL-" + product_, "7b22", product_});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "exit status 1");
    EXPECT_FALSE(base::runCommand({"lpstat", "-v", queue()}));
}

}  // namespace
}  // namespace tavix::test
