#include "base/exit.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tavix::base {
namespace {
std::mutex handlerMutex;
std::function<void(int)> exitHandler;
}  // namespace

void exitProcess(int status)
{
    std::function<void(int)> handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = exitHandler;
    }
    if (handler)
        handler(status);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void setExitHandlerForTesting(std::function<void(int)> handler)
{
    std::lock_guard lock(handlerMutex);
    exitHandler = std::move(handler);
}

}  // namespace tavix::base
