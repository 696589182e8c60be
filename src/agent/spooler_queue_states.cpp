#include "agent/spooler_queue_states.h"

#include "diagnostics/spooler_state.h"
#include "peripheral/spooler_snapshots.h"

namespace tavix::agent {

std::optional<diagnostics::PrinterQueueState> SpoolerQueueStates::lastAnswer(const std::string& queue) const
{
    std::optional<peripheral::QueueSnapshot> snapshot = tools_.spoolerSnapshots().get(queue);
    // A spooler that could not tell leaves what it said before; one that
    // never answered leaves nothing to show.
    if (!snapshot || !snapshot->printer)
        return std::nullopt;
    return diagnostics::printerQueueStateOf(*snapshot->printer, snapshot->jobs.size(), snapshot->when);
}

}  // namespace tavix::agent
