#include "support/log_capture.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace tavix::test {
namespace {

constexpr std::size_t kPrefixLength = std::char_traits<char>::length("YYYY/MM/DD hh:mm:ss ");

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
        result.push_back(line.size() >= kPrefixLength ? line.substr(kPrefixLength) : line);
        start = end + 1;
    }
    return result;
}

}  // namespace tavix::test
