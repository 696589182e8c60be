#include "diagnostics/spooler_state.h"

namespace tavix::diagnostics {

PrinterQueueState printerQueueStateOf(const spooler::PrinterStatus& printer, std::size_t jobsHeld,
                                      std::chrono::system_clock::time_point at)
{
    PrinterQueueState state;
    state.at = at;
    state.accepting = printer.accepting;
    state.state = printer.stateName();
    state.reasons = printer.reasons;
    state.jobsHeld = static_cast<int>(jobsHeld);
    return state;
}

}  // namespace tavix::diagnostics
