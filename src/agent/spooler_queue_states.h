#pragma once

#include <optional>
#include <string>

#include "diagnostics/peripheral_state.h"
#include "peripheral/tools.h"

namespace tavix::agent {

// The spooler's last answers as printing learnt them (the tools' spooler
// snapshots), in the form the box's diagnostics show. Asks nothing.
class SpoolerQueueStates : public diagnostics::PrinterQueueStates {
public:
    explicit SpoolerQueueStates(peripheral::PeripheralTools tools) : tools_(std::move(tools)) {}
    [[nodiscard]] std::optional<diagnostics::PrinterQueueState> lastAnswer(const std::string& queue) const override;

private:
    const peripheral::PeripheralTools tools_;
};

}  // namespace tavix::agent
