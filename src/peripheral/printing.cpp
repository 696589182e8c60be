// Receipt printing through the host's spooler, and the few ESC/POS commands
// the agent sends itself.
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/ascii.h"
#include "base/log.h"
#include "base/system_error.h"
#include "peripheral/host_commands.h"
#include "peripheral/peripheral.h"
#include "peripheral/print_file.h"
#include "peripheral/print_settings.h"
#include "peripheral/print_watch.h"

namespace tavix::peripheral {
namespace {

// Each pair of hexadecimal digits gives one byte; nothing for an odd count or
// a non-digit.
std::optional<std::string> decodeHex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = base::hexDigitValue(text[i]);
        int low = base::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// The job name lpr gives a file: its base name.
std::string jobNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

broker::Reply replyFor(const base::Status& outcome)
{
    if (!outcome)
        return broker::Reply{.text = "ERROR", .error = outcome.error()};
    // The spooler printed the job, or has it where it cannot tell: a
    // redelivery of this request must not print it again.
    return broker::Reply{.text = "OK", .error = std::nullopt, .carriedOut = true};
}

}  // namespace

broker::Reply Peripheral::Print(const PeripheralTools& tools, std::string_view payload,
                                const broker::RequestProgress* progress) const
{
    if (!CanPrint)
        return broker::Reply{.text = {}, .error = base::Error{"unable to print to this peripheral"}};
    const std::string printerName = printQueueName();
    SpoolerSnapshots& snapshots = tools.spoolerSnapshots();
    const PrintSettings settings = printSettings(tools.environment.get(), snapshots);
    const base::ChildEnvironment environment = tools.commandEnvironment();
    PrintWatch watch(printerName, environment, snapshots, settings.bound);

    // Delivered again after the agent ended while lpr ran: lpr may have
    // handed the job over all the same. The spooler says whether it did.
    if (progress != nullptr && progress->startedBefore()) {
        const std::string jobName = *progress->startedBefore();
        base::Status outcome;
        if (watch.resume(jobName, settings.follow, outcome)) {
            progress->starting(jobName);  // the server settles the mark by this reply
            return replyFor(outcome);
        }
    }
    if (settings.follow) {
        if (base::Status ready = watch.checkQueue(); !ready)
            return broker::Reply{.text = "ERROR", .error = ready.error()};
    }
    auto file = PrintFile::create(payload, tools.printFiles);
    if (!file)
        return broker::Reply{.text = "ERROR", .error = file.error()};
    const std::string jobName = jobNameOf(file->path());
    // From here a crash may leave a job in the spooler that nobody answered.
    if (progress != nullptr)
        progress->starting(jobName);
    // The file is closed and removed when `file` goes, after lpr has ended.
    auto handed = commands::printJob(printerName, file->path(), environment, tools.commandTimeLimits.printJob);
    if (!handed)
        return broker::Reply{.text = "ERROR", .error = handed.error()};
    return replyFor(settings.follow ? watch.follow(jobName) : base::Status{});
}

void Peripheral::Println(const PeripheralTools& tools, std::string_view payload) const
{
    (void)Print(tools, payload);
    Feed(tools, 1);
}

std::optional<broker::Reply> Peripheral::printHex(const PeripheralTools& tools, const std::string& hexText) const
{
    auto bytes = decodeHex(hexText);
    if (!bytes)
        return std::nullopt;
    return Print(tools, *bytes);
}

void Peripheral::InitPrint(const PeripheralTools& tools) const
{
    (void)printHex(tools, "1B40");
}

void Peripheral::SetFontSize(const PeripheralTools& tools, int size) const
{
    std::string sizeHex = "10";
    if (size == 2)
        sizeHex = "20";
    else if (size == 3)
        sizeHex = "30";
    (void)printHex(tools, "1D21" + sizeHex);
}

void Peripheral::Feed(const PeripheralTools& tools, int n) const
{
    (void)printHex(tools, "1B640" + std::to_string(n));
}

void Peripheral::CutPaper(const PeripheralTools& tools) const
{
    (void)printHex(tools, "0A1B69");
}

void Peripheral::PrintActivationCode(const PeripheralTools& tools, std::string_view code) const
{
    // The same ten jobs as InitPrint, Feed(5), SetFontSize(1),
    // Println("Aktiveringskode"), SetFontSize(3), Println(code), Feed(8),
    // CutPaper(), in that order. Once one fails (refused, or cancelled at
    // the print bound) the rest are not handed over: a printer that hangs
    // costs the receipt one bound, not ten, and the caller's cycle (which
    // polls for the box's activation after the receipt) is held back that
    // long at most; nothing of a failed receipt prints later.
    struct Job {
        bool hex;
        std::string_view bytes;
    };
    const Job jobs[] = {{true, "1B40"},   {true, "1B6405"}, {true, "1D2110"}, {false, "Aktiveringskode"},
                        {true, "1B6401"}, {true, "1D2130"}, {false, code},    {true, "1B6401"},
                        {true, "1B6408"}, {true, "0A1B69"}};
    constexpr int kJobs = static_cast<int>(std::size(jobs));
    for (int job = 1; job <= kJobs; ++job) {
        const Job& next = jobs[job - 1];
        std::optional<broker::Reply> reply =
            next.hex ? printHex(tools, std::string(next.bytes)) : Print(tools, next.bytes);
        if (!reply || reply->text == "OK")
            continue;
        base::log::failuref("Activation receipt on queue %s: job %d of 10 failed: %s", printQueueName().c_str(), job,
                            reply->error ? reply->error->text().c_str() : reply->text.c_str());
        if (job < kJobs)
            base::log::failuref("Activation receipt on queue %s: jobs %d to 10 not handed over",
                                printQueueName().c_str(), job + 1);
        return;
    }
}

void removeFile(const std::string& fileName)
{
    if (::unlink(fileName.c_str()) == 0)
        return;
    int error = errno;
    base::log::failure("unable to remove tmp print file");
    base::log::failure(base::systemCallError("remove", fileName, error));
}

}  // namespace tavix::peripheral
