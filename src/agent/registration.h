#pragma once

#include "agent/agent_state.h"
#include "base/result.h"
#include "peripheral/peripheral.h"

namespace tavix::agent {

enum class Registration {
    kStoredAlready,  // tavix.conf held the device's identifier: no cloud call
    kRegistered,     // registered with the cloud now, and its identifier stored
};

// The one way the agent registers a device with the cloud: tests whether
// "tavix.conf" holds the record's identifier, registers it (RegisterDevice)
// when it does not, and stores the identifier (AddPeripheralToConfig, which
// reloads), as one step per device. Both paths that find devices, hot-plug
// and the inventory pass, call it: a second caller for the same device waits
// for the first and then finds the identifier stored (or, when the first
// failed, tries itself); callers for other devices do not wait. A device is
// thus registered and stored once whatever the timing.
//
// Each registration is logged in one line ("Registered peripheral V:P with
// the cloud", or "Registering peripheral V:P with the cloud failed: ERROR")
// and noted in the box's facts. A failed write of "tavix.conf" is not
// reported: the file is reloaded as it is, and a configuration that can no
// longer be loaded ends the process (status 1). The error: the cloud's.
//
// Thread-safe; blocks for the cloud call (and for another caller's, for the
// same device).
[[nodiscard]] base::Result<Registration> registerOnce(AgentState& state, const peripheral::Peripheral& record);

}  // namespace tavix::agent
