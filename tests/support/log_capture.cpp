#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string_view>

#include "base/log.h"

namespace tavix::test {
namespace {

// "YYYY/MM/DD hh:mm:ss ", digits where the pattern has '9'.
constexpr std::string_view kStampPattern = "9999/99/99 99:99:99 ";

bool stamped(std::string_view line)
{
    if (line.size() < kStampPattern.size())
        return false;
    for (std::size_t i = 0; i < kStampPattern.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kStampPattern[i] == '9' ? !digit : line[i] != kStampPattern[i])
            return false;
    }
    return true;
}

}  // namespace

LogCapture::LogCapture()
{
    base::log::useStdout();
    testing::internal::CaptureStdout();
}

LogCapture::~LogCapture()
{
    if (active_)
        (void)testing::internal::GetCapturedStdout();
    base::log::useStderr();
}

std::vector<std::string> LogCapture::lines()
{
    std::string text = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (stamped(line))
            result.push_back(line.substr(kStampPattern.size()));
        else
            result.push_back("<unstamped> " + line);
        start = end + 1;
    }
    return result;
}

}  // namespace tavix::test
