#include "support/log_capture.h"

#include <utility>

namespace tavix::test {
namespace {

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text.append(line).push_back('\n');
    return text;
}

}  // namespace

LogCapture::LogCapture()
{
    replaced_ = base::log::useSinkForTesting([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        added_.notify_all();
    });
}

LogCapture::~LogCapture()
{
    (void)base::log::useSinkForTesting(std::move(replaced_));
}

std::vector<std::string> LogCapture::lines()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> fresh(lines_.begin() + static_cast<std::ptrdiff_t>(handedOut_), lines_.end());
    handedOut_ = lines_.size();
    return fresh;
}

std::string LogCapture::text() const
{
    std::lock_guard lock(mutex_);
    return joined(lines_);
}

bool LogCapture::waitFor(const std::string& part, std::chrono::milliseconds timeout) const
{
    // Searched in the text, so that a part may end with the line feed.
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return joined(lines_).find(part) != std::string::npos; });
}

}  // namespace tavix::test
