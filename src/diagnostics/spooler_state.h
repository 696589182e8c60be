#pragma once

#include <chrono>
#include <cstddef>

#include "diagnostics/peripheral_state.h"
#include "spooler/spooler.h"

namespace tavix::diagnostics {

// A print queue's state as the spooler gave it over IPP (`printer`, and
// `jobsHeld` jobs not yet ended), said at `at`.
PrinterQueueState printerQueueStateOf(const spooler::PrinterStatus& printer, std::size_t jobsHeld,
                                      std::chrono::system_clock::time_point at);

}  // namespace tavix::diagnostics
