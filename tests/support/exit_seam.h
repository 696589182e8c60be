#pragma once

namespace tavix::test {

// Thrown by the exit seam in place of ending the process.
struct ExitCalled {
    int status;
};

// While alive, base::exitProcess throws ExitCalled instead of exiting.
class ExitSeam {
public:
    ExitSeam();
    ~ExitSeam();
    ExitSeam(const ExitSeam&) = delete;
    ExitSeam& operator=(const ExitSeam&) = delete;
};

}  // namespace tavix::test
