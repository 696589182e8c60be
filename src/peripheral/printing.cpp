// Receipt printing through the host's spooler, and the few ESC/POS commands
// the agent sends itself.
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/log.h"
#include "base/system_error.h"
#include "peripheral/host_commands.h"
#include "peripheral/peripheral.h"
#include "peripheral/print_file.h"

namespace tavix::peripheral {
namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each pair of hexadecimal digits gives one byte; nothing for an odd count or
// a non-digit.
std::optional<std::string> decodeHex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

}  // namespace

broker::Reply Peripheral::Print(const PeripheralTools& tools, std::string_view payload) const
{
    if (!CanPrint)
        return broker::Reply{.text = {}, .error = base::Error{"unable to print to this peripheral"}};
    const std::string printerName = printQueueName();
    auto file = PrintFile::create(payload, tools.printFiles);
    if (!file)
        return broker::Reply{.text = "ERROR", .error = file.error()};
    // The file is closed and removed when `file` goes, after lpr has ended.
    auto handed =
        commands::printJob(printerName, file->path(), tools.commandEnvironment(), tools.commandTimeLimits.printJob);
    if (!handed)
        return broker::Reply{.text = "ERROR", .error = handed.error()};
    // The spooler has the job: a redelivery of this request must not print it again.
    return broker::Reply{.text = "OK", .error = std::nullopt, .carriedOut = true};
}

void Peripheral::Println(const PeripheralTools& tools, std::string_view payload) const
{
    (void)Print(tools, payload);
    Feed(tools, 1);
}

void Peripheral::printHex(const PeripheralTools& tools, const std::string& hexText) const
{
    auto bytes = decodeHex(hexText);
    if (!bytes)
        return;
    (void)Print(tools, *bytes);
}

void Peripheral::InitPrint(const PeripheralTools& tools) const
{
    printHex(tools, "1B40");
}

void Peripheral::SetFontSize(const PeripheralTools& tools, int size) const
{
    std::string sizeHex = "10";
    if (size == 2)
        sizeHex = "20";
    else if (size == 3)
        sizeHex = "30";
    printHex(tools, "1D21" + sizeHex);
}

void Peripheral::Feed(const PeripheralTools& tools, int n) const
{
    printHex(tools, "1B640" + std::to_string(n));
}

void Peripheral::CutPaper(const PeripheralTools& tools) const
{
    printHex(tools, "0A1B69");
}

void Peripheral::PrintActivationCode(const PeripheralTools& tools, std::string_view code) const
{
    InitPrint(tools);
    Feed(tools, 5);
    SetFontSize(tools, 1);
    Println(tools, "Aktiveringskode");
    SetFontSize(tools, 3);
    Println(tools, code);
    Feed(tools, 8);
    CutPaper(tools);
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
