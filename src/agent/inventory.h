#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "config/config.h"
#include "peripheral/peripheral.h"

namespace tavix::agent {

// A new record with the box id and the two ids set, everything else empty or
// false (the system's HID layer).
peripheral::Peripheral createPeripheral(std::int32_t tavixId, const std::string& vendorId,
                                        const std::string& productId);

// The USB devices on the bus, one record per device line of the listing, in
// listing order, each named by its product string (empty when that command
// fails). An empty list when the listing command fails. Runs one shell for
// the listing and one per device.
std::vector<peripheral::Peripheral> listUSBDevices(const config::Config& config);

// Whether "allowed_peripherals.txt" in the working directory admits the
// record's "vendor:product" text: a plain, case-sensitive search in the
// file's content, read afresh for every call; every device is admitted when
// the file cannot be read.
bool isAllowedPeripheral(const peripheral::Peripheral& record);

// After a write of "tavix.conf" through the store: a reload that failed
// means the configuration can no longer be loaded; logs the load failure and
// ends the process (status 1). Anything else returns.
void endOnReloadFailure(const config::UpdateStatus& stored);

// The inventory pass at the head of every cycle: lists the devices, keeps the
// admitted ones, types each (HID: cash drawer, else receipt printer) and,
// once the box holds a token, registers every unregistered one with the
// cloud and stores its identifier (the store reloads). A failed registration
// is skipped silently and tried again next cycle. Never ends the cycle; a
// configuration that can no longer be loaded ends the process (status 1).
//
// Runs on the main thread.
void inventoryPass(AgentState& state);

}  // namespace tavix::agent
