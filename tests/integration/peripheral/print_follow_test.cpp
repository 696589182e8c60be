// Print jobs followed through the real CUPS spooler: raw queues on the
// capture back end, whose printer each test makes fail, wait or hang.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/process.h"
#include "broker/carried_out_requests.h"
#include "broker/queue_server.h"
#include "config/environment.h"
#include "peripheral/peripheral.h"
#include "peripheral/print_settings.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/spooler.h"
#include "support/text.h"

extern char** environ;

namespace tavix::peripheral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Long enough for a loaded build machine's spooler to run a working job,
// short enough for the tests that wait it out.
constexpr const char* kBoundSeconds = "8";
// How long a test watches for a job that must never print.
constexpr auto kNeverPrintsWatch = 3s;

class PrintFollow : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAVIX_REQUIRE_SPOOLER();
        auto [vendor, product] = test::freshPrinterIds();
        queue = std::make_unique<test::CaptureQueue>(vendor + "-" + product, test::CaptureQueue::Printer::kWithFaults);
        printer = printerFor(vendor, product);
        environment.set(kPrintBoundVariable, kBoundSeconds);
        tools.environment = sharedEnvironment;
        tools.printFiles.directory = printDir.path().string();
        tools.spooler = snapshots;
    }

    static Peripheral printerFor(const std::string& vendor, const std::string& product)
    {
        Peripheral p;
        p.TavixId = 17;
        p.VendorId = vendor;
        p.ProductId = product;
        p.SetDeviceLP();
        return p;
    }

    // The queue works again: fault gone, started and accepting.
    void repair() const
    {
        queue->clearFault();
        ASSERT_TRUE(base::runCommand({"cupsenable", queue->name()}));
        ASSERT_TRUE(base::runCommand({"cupsaccept", queue->name()}));
    }

    // Nothing printed during the watch, and the spooler holds no job.
    void expectNeverPrints() const
    {
        std::this_thread::sleep_for(kNeverPrintsWatch);
        EXPECT_THAT(queue->jobs(), IsEmpty());
        EXPECT_EQ(queue->pendingJobs(), "");
    }

    // A directory whose `lpr` records its arguments, a line each run, in
    // lprArgs(), and then succeeds (kRecordOnly) or hands the job to the real
    // lpr (kRecordAndPrint).
    enum class Lpr { kRecordOnly, kRecordAndPrint };
    void useFakeLpr(Lpr lpr = Lpr::kRecordOnly)
    {
        fakeBin.write("lpr", "#!/bin/sh\necho \"$@\" >> '" + lprArgs() +
                                 (lpr == Lpr::kRecordAndPrint ? "'\nexec /usr/bin/lpr \"$@\"\n" : "'\n"));
        ASSERT_EQ(::chmod((fakeBin / "lpr").c_str(), 0755), 0);
        environment.set("PATH", fakeBin.path().string() + ":/usr/bin:/bin");
    }

    std::string lprArgs() const { return (fakeBin / "lpr.args").string(); }

    std::shared_ptr<config::Environment> sharedEnvironment =
        std::make_shared<config::Environment>(config::Environment::FromEnvp{}, environ);
    config::Environment& environment = *sharedEnvironment;
    test::ScratchDir printDir;
    test::ScratchDir fakeBin;
    std::unique_ptr<test::CaptureQueue> queue;
    std::shared_ptr<SpoolerSnapshots> snapshots = std::make_shared<SpoolerSnapshots>();
    Peripheral printer;
    PeripheralTools tools;
};

TEST_F(PrintFollow, WorkingPrinterHasPrintedWhenOkComes)
{
    test::LogCapture log;
    broker::Reply reply = printer.Print(tools, "receipt\n");
    EXPECT_EQ(reply.text, "OK");
    EXPECT_TRUE(reply.carriedOut);
    // Not "eventually": the back end has stored the job before "OK".
    EXPECT_THAT(queue->jobs(), ::testing::ElementsAre("receipt\n"));
    EXPECT_THAT(log.text(), IsEmpty());
    auto snapshot = snapshots->get(queue->name());
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->followed);
    ASSERT_TRUE(snapshot->printer);
    EXPECT_TRUE(snapshot->printer->accepting);
    // The printed job is no longer shown as held by the spooler.
    EXPECT_THAT(snapshot->jobs, IsEmpty());
}

// Every way CUPS lets a printer fail a job: "ERROR", the job cancelled so it
// never prints later, even once the printer works again; then the next
// receipt prints.
TEST_F(PrintFollow, FailedJobsAreCancelledAndNeverPrintLater)
{
    struct Case {
        const char* fault;
        const char* logged;  // in the job's log line
    };
    for (const Case& c :
         {Case{"failed", "Print job"}, Case{"hold", "held"}, Case{"stop", "Print job"}, Case{"retry", "Print job"},
          Case{"reason media-empty-error", "media-empty-error"}, Case{"hang", "still processing after 8000 ms"}}) {
        SCOPED_TRACE(c.fault);
        // A queue of its own per case, so each starts with nothing captured.
        queue.reset();
        auto [vendor, product] = test::freshPrinterIds();
        queue = std::make_unique<test::CaptureQueue>(vendor + "-" + product, test::CaptureQueue::Printer::kWithFaults);
        printer = printerFor(vendor, product);

        queue->setFault(c.fault);
        test::LogCapture log;
        broker::Reply reply = printer.Print(tools, std::string("receipt for ") + c.fault);
        EXPECT_EQ(reply.text, "ERROR");
        EXPECT_FALSE(reply.carriedOut);
        EXPECT_THAT(log.text(), HasSubstr(c.logged));
        EXPECT_THAT(log.text(), HasSubstr("queue " + queue->name()));
        EXPECT_THAT(log.text(), HasSubstr(": cancelled"));
        repair();
        expectNeverPrints();

        reply = printer.Print(tools, "next receipt");
        EXPECT_EQ(reply.text, "OK");
        EXPECT_THAT(queue->jobs(), ::testing::ElementsAre("next receipt"));
    }
}

// The issue's second and third rows: the printer fails a job and the spooler
// stops the queue; the next receipt is refused before anything is handed
// over, with the queue's state logged.
TEST_F(PrintFollow, NextReceiptOnAStoppedQueueIsRefusedUnhanded)
{
    queue->setFault("stop");
    EXPECT_EQ(printer.Print(tools, "first").text, "ERROR");
    // The back end's "stop" reaches the queue's state when the job ends.
    ASSERT_TRUE(test::eventually(
        [&] {
            auto session = spooler::Session::connect({});
            auto status = session ? session->printer(queue->name()) : base::Result<spooler::PrinterStatus>();
            return status && status->state == spooler::kPrinterStopped;
        },
        20s));
    test::LogCapture log;
    broker::Reply reply = printer.Print(tools, "second");
    EXPECT_EQ(reply.text, "ERROR");
    EXPECT_THAT(log.text(), HasSubstr("Print queue " + queue->name() + " cannot print (stopped"));
    EXPECT_THAT(log.text(), HasSubstr("job not handed over"));
    EXPECT_EQ(queue->pendingJobs(), "");
    repair();
    expectNeverPrints();
    EXPECT_EQ(printer.Print(tools, "third").text, "OK");
    EXPECT_THAT(queue->jobs(), ::testing::ElementsAre("third"));
}

TEST_F(PrintFollow, QueueNotAcceptingIsRefusedUnhanded)
{
    ASSERT_TRUE(base::runCommand({"cupsreject", queue->name()}));
    test::LogCapture log;
    EXPECT_EQ(printer.Print(tools, "refused").text, "ERROR");
    EXPECT_THAT(log.text(), HasSubstr("not accepting jobs"));
    EXPECT_THAT(log.text(), HasSubstr("job not handed over"));
    repair();
    expectNeverPrints();
}

TEST_F(PrintFollow, ErrorReasonBeforeTheJobIsRefusedUnhanded)
{
    // The printer reports its reason while it waits on a first job; the
    // second is not handed over.
    queue->setFault("reason cover-open-error");
    std::thread first([&] { (void)printer.Print(tools, "first"); });
    EXPECT_TRUE(test::eventually(
        [&] {
            auto s = spooler::Session::connect({});
            auto p = s ? s->printer(queue->name()) : base::Result<spooler::PrinterStatus>(base::fail("no"));
            return p && !p->troubleReasons().empty();
        },
        3s));
    test::LogCapture log;
    EXPECT_EQ(printer.Print(tools, "second").text, "ERROR");
    EXPECT_THAT(log.text(), HasSubstr("reasons cover-open-error"));
    first.join();
    repair();
    expectNeverPrints();
}

// A printer in trouble holds only its own queue: another printer's job is
// answered while the first one waits for its bound.
TEST_F(PrintFollow, HangingPrinterHoldsOnlyItsOwnJobs)
{
    auto [vendor, product] = test::freshPrinterIds();
    test::CaptureQueue other(vendor + "-" + product);
    const Peripheral otherPrinter = printerFor(vendor, product);
    queue->setFault("hang");
    std::atomic<bool> firstAnswered{false};
    std::thread first([&] {
        EXPECT_EQ(printer.Print(tools, "stuck").text, "ERROR");
        firstAnswered = true;
    });
    EXPECT_TRUE(test::eventually([&] { return queue->pendingJobs() != ""; }, 3s));
    EXPECT_EQ(otherPrinter.Print(tools, "other").text, "OK");
    EXPECT_FALSE(firstAnswered) << "the other printer's job waited for the hanging one";
    EXPECT_THAT(other.jobs(), ::testing::ElementsAre("other"));
    first.join();
    repair();
    expectNeverPrints();
}

// The activation receipt on a printer that takes jobs and never finishes
// them: its first job is cancelled at the bound and the other nine are never
// handed to the spooler (the real lpr, recorded on its way), so the receipt
// holds its caller up for one bound, not ten; nothing of it prints once the
// printer works again. On a working printer all ten jobs print, in order.
TEST_F(PrintFollow, ActivationReceiptStopsAtItsFirstFailedJob)
{
    ASSERT_NO_FATAL_FAILURE(useFakeLpr(Lpr::kRecordAndPrint));
    const std::string handed = lprArgs();
    const auto handedJobs = [&] {
        std::ifstream in(handed);
        return test::nonEmptyLines(std::string(std::istreambuf_iterator<char>(in), {})).size();
    };

    queue->setFault("hang");
    test::LogCapture log;
    printer.PrintActivationCode(tools, "424242");
    EXPECT_EQ(handedJobs(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("Activation receipt on queue " + queue->name() + ": job 1 of 10 failed"));
    EXPECT_THAT(log.text(),
                HasSubstr("Activation receipt on queue " + queue->name() + ": jobs 2 to 10 not handed over"));
    repair();
    expectNeverPrints();

    fs::remove(handed);
    printer.PrintActivationCode(tools, "424242");
    EXPECT_EQ(handedJobs(), 10u);
    EXPECT_THAT(queue->jobs(), ::testing::ElementsAre("\x1b@",
                                                      "\x1b"
                                                      "d\x05",
                                                      "\x1d!\x10", "Aktiveringskode",
                                                      "\x1b"
                                                      "d\x01",
                                                      "\x1d!0", "424242",
                                                      "\x1b"
                                                      "d\x01",
                                                      "\x1b"
                                                      "d\x08",
                                                      "\n\x1bi"));
}

TEST_F(PrintFollow, SpoolerNotRunningIsAnErrorFromLpr)
{
    test::ScratchDir dead;
    environment.set("CUPS_SERVER", (dead / "cups.sock").string());
    test::LogCapture log;
    broker::Reply reply = printer.Print(tools, "nowhere");
    EXPECT_EQ(reply.text, "ERROR");
    EXPECT_THAT(log.text(), HasSubstr("Print jobs on queue " + printer.printQueueName() +
                                      " are not followed: the spooler cannot be reached"));
    auto snapshot = snapshots->get(printer.printQueueName());
    ASSERT_TRUE(snapshot);
    EXPECT_THAT(snapshot->unavailable, HasSubstr("cannot be reached"));
}

// Where the spooler cannot tell, lpr's outcome stands ("OK"), and the
// queue is logged once as not followed.
TEST_F(PrintFollow, QueueUnknownToTheSpoolerIsLprsOutcomeLoggedOnce)
{
    ASSERT_NO_FATAL_FAILURE(useFakeLpr());
    auto [vendor, product] = test::freshPrinterIds();  // no such queue
    const Peripheral unknown = printerFor(vendor, product);
    test::LogCapture log;
    EXPECT_EQ(unknown.Print(tools, "one").text, "OK");
    EXPECT_EQ(unknown.Print(tools, "two").text, "OK");
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(AllOf(HasSubstr("Print jobs on queue " + unknown.printQueueName() +
                                                                    " are not followed: the spooler "),
                                                          HasSubstr("has no queue of that name"))));
    EXPECT_THAT(fakeBin.read("lpr.args"), HasSubstr(unknown.printQueueName()));
}

// The lpr on PATH is not the spooler's client: the spooler knows the queue
// but never sees a job of that name.
TEST_F(PrintFollow, LprThatIsNotTheSpoolersIsItsOwnOutcome)
{
    ASSERT_NO_FATAL_FAILURE(useFakeLpr());
    test::LogCapture log;
    EXPECT_EQ(printer.Print(tools, "elsewhere").text, "OK");
    EXPECT_THAT(log.text(), HasSubstr("are not followed: no job named "));
    EXPECT_THAT(queue->jobs(), IsEmpty());
}

// TAVIX_PRINT_FOLLOW_JOBS=false: "OK" once lpr handed the job over, as
// before, even while the printer waits on an error.
TEST_F(PrintFollow, FollowingSwitchedOffAnswersOnceHandedOver)
{
    environment.set(kPrintFollowVariable, "false");
    queue->setFault("reason media-empty-error");
    test::LogCapture log;
    EXPECT_EQ(printer.Print(tools, "handed over").text, "OK");
    EXPECT_NE(queue->pendingJobs(), "") << "the job should still wait in the spooler";
    EXPECT_THAT(log.text(), IsEmpty());
    queue->clearFault();
    EXPECT_THAT(queue->waitForJobs(1, 10s), ::testing::ElementsAre("handed over"));
}

TEST_F(PrintFollow, InvalidSettingsAreLoggedOnceAndTheDefaultsHold)
{
    environment.set(kPrintFollowVariable, "no");
    environment.set(kPrintBoundVariable, "soon");
    test::LogCapture log;
    const PrintSettings settings = printSettings(&environment, *snapshots);
    EXPECT_TRUE(settings.follow);
    EXPECT_EQ(settings.bound, kDefaultPrintBound);
    (void)printSettings(&environment, *snapshots);
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(HasSubstr("TAVIX_PRINT_FOLLOW_JOBS=\"no\""),
                                                    HasSubstr("TAVIX_PRINT_BOUND_SECONDS=\"soon\"")));
    environment.set(kPrintBoundVariable, "0.5");
    EXPECT_EQ(printSettings(&environment, *snapshots).bound, 500ms);
}

// A request delivered again after the agent ended while lpr ran: the record
// says which job it started; the spooler says whether lpr handed it over.
class RedeliveredPrint : public PrintFollow {
protected:
    void SetUp() override
    {
        PrintFollow::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        record = broker::CarriedOutRequests::open(journalDir / "requests.journal");
    }

    // What the server hands the handler for a redelivery of request "m:1".
    broker::RequestProgress redelivery()
    {
        return broker::RequestProgress(record.get(), "17-q", "m:1", record->started("17-q", "m:1"));
    }

    test::ScratchDir journalDir;
    std::shared_ptr<broker::CarriedOutRequests> record;
};

TEST_F(RedeliveredPrint, JobTheSpoolerHasIsAnsweredFromItAndNotPrintedAgain)
{
    // The earlier run: marked, then lpr handed the job over, then the agent
    // died while the printer still worked on it (out of paper for a moment).
    queue->setFault("reason media-empty-error");
    const std::string jobName = "4102444800123";
    record->markStarted("17-q", "m:1", jobName);
    printDir.write(jobName, "once");
    ASSERT_TRUE(base::runCommand({"lpr", "-P", queue->name(), (printDir / jobName).string()}));
    fs::remove(printDir / jobName);
    ASSERT_TRUE(test::eventually([&] { return queue->pendingJobs() != ""; }, 5s));

    test::LogCapture log;
    const broker::RequestProgress progress = redelivery();
    ASSERT_EQ(progress.startedBefore(), jobName);
    std::thread paperLoaded([&] {
        std::this_thread::sleep_for(500ms);
        queue->clearFault();
    });
    broker::Reply reply = printer.Print(tools, "once", &progress);
    paperLoaded.join();
    EXPECT_EQ(reply.text, "OK");
    EXPECT_TRUE(reply.carriedOut);
    EXPECT_THAT(log.text(), HasSubstr("handed over before a restart"));
    std::this_thread::sleep_for(1s);
    EXPECT_THAT(queue->jobs(), ::testing::ElementsAre("once"));
}

TEST_F(RedeliveredPrint, JobTheSpoolerNeverGotIsPrinted)
{
    record->markStarted("17-q", "m:1", "4102444800999");  // lpr died before handing it over
    const broker::RequestProgress progress = redelivery();
    ASSERT_TRUE(progress.startedBefore());
    EXPECT_EQ(printer.Print(tools, "now", &progress).text, "OK");
    EXPECT_TRUE(progress.marked()) << "the new job is marked before lpr";
    EXPECT_THAT(queue->jobs(), ::testing::ElementsAre("now"));
    // The new job's name replaced the old mark, on disk too.
    auto reopened = broker::CarriedOutRequests::open(journalDir / "requests.journal");
    EXPECT_NE(reopened->started("17-q", "m:1"), "4102444800999");
}

}  // namespace
}  // namespace tavix::peripheral
