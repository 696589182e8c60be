/*
 * Ends the process by way of a replaceable, mutex-guarded handler.
 */
#include "base/exit.h"

#include <unistd.h>

#include <cstdio>

#include "base/mutex.h"

namespace tavix::base {
namespace {
Mutex handlerMutex;
std::function<void(int)> exitHandler GUARDED_BY(handlerMutex);
}  // namespace

void exitProcess(int status)
{
    // Called from a copy, after the lock is released, so a handler may itself call
    // setExitHandlerForTesting without deadlock.
    std::function<void(int)> handler;
    {
        MutexLock lock(handlerMutex);
        handler = exitHandler;
    }
    if (handler)
        handler(status);
    // _exit leaves stdio buffers unflushed.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void setExitHandlerForTesting(std::function<void(int)> handler)
{
    MutexLock lock(handlerMutex);
    exitHandler = std::move(handler);
}

}  // namespace tavix::base
