/*
 * Runs lsusb and lpr for the agent and reduces each outcome to what the caller needs: raw output,
 * a trimmed name, a yes or no, or a status. Lines for the shell are built with their outside
 * values quoted; the presence test passes an argument list instead, so its ids need no quoting.
 */
#include "peripheral/host_commands.h"

#include "base/process.h"
#include "base/shell.h"
#include "base/unicode_space.h"

namespace tavix::peripheral::commands {
namespace {

std::string idPair(std::string_view vendorId, std::string_view productId)
{
    // "1a2b" and "3c4d" give "1a2b:3c4d", the form that lsusb -d takes.
    std::string pair(vendorId);
    pair += ':';
    pair += productId;
    return pair;
}

}  // namespace

base::Result<std::string> deviceList(const base::ChildEnvironment& environment, std::chrono::milliseconds timeLimit)
{
    return base::runShell(std::string(kDeviceListLine), {.environment = environment, .timeLimit = timeLimit});
}

std::string productNameLine(std::string_view vendorId, std::string_view productId)
{
    // From a line such as "iProduct 2 Receipt Printer", sed removes everything through the index
    // and its space, leaving "Receipt Printer". The pair is joined before quoting, so the shell
    // sees one argument.
    return "lsusb -v -d " + base::shellQuote(idPair(vendorId, productId)) + " | grep iProduct | sed 's/.*[0-9] //'";
}

std::string productName(std::string_view vendorId, std::string_view productId,
                        const base::ChildEnvironment& environment, std::chrono::milliseconds timeLimit)
{
    auto output =
        base::runShell(productNameLine(vendorId, productId), {.environment = environment, .timeLimit = timeLimit});
    // The failure is not passed on: to the caller it looks the same as output holding only white
    // space.
    if (!output)
        return {};
    // Names come padded with no-break or ideographic spaces at times, not
    // only with ASCII blanks.
    return std::string(base::trimUnicodeSpace(*output));
}

bool isPresent(std::string_view vendorId, std::string_view productId, const base::ChildEnvironment& environment,
               std::chrono::milliseconds timeLimit)
{
    auto output = base::runCommand({"lsusb", "-d", idPair(vendorId, productId)},
                                   {.environment = environment, .timeLimit = timeLimit});
    // Success alone is not enough: a run that prints nothing counts as absent.
    return output && !output->empty();
}

std::string printJobLine(std::string_view queue, std::string_view file)
{
    return "lpr -P " + base::shellQuote(queue) + " " + base::shellQuote(file);
}

base::Status printJob(std::string_view queue, std::string_view file, const base::ChildEnvironment& environment,
                      std::chrono::milliseconds timeLimit)
{
    // The job is handed over when lpr ends well; its output is not used.
    auto ran = base::runShell(printJobLine(queue, file),
                              {.environment = environment, .timeLimit = timeLimit, .captureOutput = false});
    if (!ran)
        return base::fail(ran.error());
    return {};
}

}  // namespace tavix::peripheral::commands
