#include "support/exit_seam.h"

#include "base/exit.h"

namespace tavix::test {

ExitSeam::ExitSeam()
{
    base::setExitHandlerForTesting([](int status) { throw ExitCalled{status}; });
}

ExitSeam::~ExitSeam()
{
    base::setExitHandlerForTesting({});
}

}  // namespace tavix::test
