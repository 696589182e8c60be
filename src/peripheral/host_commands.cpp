#include "peripheral/host_commands.h"

#include "base/process.h"
#include "base/shell.h"

namespace tavix::peripheral::commands {
namespace {

std::string idPair(std::string_view vendorId, std::string_view productId)
{
    std::string pair(vendorId);
    pair += ':';
    pair += productId;
    return pair;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

base::Result<std::string> deviceList(const base::ChildEnvironment& environment, std::chrono::milliseconds timeLimit)
{
    return base::runShell(std::string(kDeviceListLine), environment, {.timeLimit = timeLimit});
}

std::string productNameLine(std::string_view vendorId, std::string_view productId)
{
    return "lsusb -v -d " + base::shellQuote(idPair(vendorId, productId)) +
           " | grep iProduct | sed 's/.*[0-9] //'";
}

std::string productName(std::string_view vendorId, std::string_view productId,
                        const base::ChildEnvironment& environment, std::chrono::milliseconds timeLimit)
{
    auto output = base::runShell(productNameLine(vendorId, productId), environment, {.timeLimit = timeLimit});
    if (!output)
        return {};
    std::string_view name = *output;
    while (!name.empty() && isBlank(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && isBlank(name.back()))
        name.remove_suffix(1);
    return std::string(name);
}

bool isPresent(std::string_view vendorId, std::string_view productId, const base::ChildEnvironment& environment,
               std::chrono::milliseconds timeLimit)
{
    auto output = base::runCommand({"lsusb", "-d", idPair(vendorId, productId)}, environment, {.timeLimit = timeLimit});
    return output && !output->empty();
}

std::string printJobLine(std::string_view queue, std::string_view file)
{
    return "lpr -P " + base::shellQuote(queue) + " " + base::shellQuote(file);
}

base::Status printJob(std::string_view queue, std::string_view file, const base::ChildEnvironment& environment,
                      std::chrono::milliseconds timeLimit)
{
    auto ran = base::runShell(printJobLine(queue, file), environment, {.timeLimit = timeLimit});
    if (!ran)
        return base::fail(ran.error());
    return {};
}

}  // namespace tavix::peripheral::commands
