#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "config/config.h"
#include "peripheral/peripheral.h"
#include "peripheral/tools.h"

namespace tavix::agent {

// The one way the agent makes a record for a vendor/product pair: the box id
// and the two ids set, everything else empty or false. The tools it is used
// with come from AgentState::tools().
peripheral::Peripheral createPeripheral(std::int32_t tavixId, const std::string& vendorId,
                                        const std::string& productId);

// The USB devices on the bus, one record per device line of the listing, in
// listing order, each named by its product string (empty when that command
// fails or runs out of time). An empty list when the listing command fails
// or runs out of time. Runs one shell for the listing and one per device,
// each in the tools' environment and within its limit of
// tools.commandTimeLimits.
// `listed`, when given, tells whether the listing command itself succeeded.
std::vector<peripheral::Peripheral> listUSBDevices(const config::Config& config,
                                                   const peripheral::PeripheralTools& tools, bool* listed = nullptr);

// Whether "allowed_peripherals.txt" in the working directory admits the
// record's "vendor:product" text: a plain, case-sensitive search in the
// file's content, read afresh for every call; every device is admitted when
// the file cannot be read.
bool isAllowedPeripheral(const peripheral::Peripheral& record);

// The inventory pass at the head of every cycle: lists the devices, keeps the
// admitted ones, types each (HID: cash drawer, else receipt printer) and,
// once the box holds a token, registers every unregistered one with the
// cloud and stores its identifier (registerOnce, which logs the outcome and
// takes turns with the hot-plug path). A failed registration is tried again
// next cycle; one that got no answer (cloud::isNoAnswer: unreachable, or
// silent until the request time-out) ends the pass, so that one pass waits for at most one time-out. A device
// whose identifier tavix.conf cannot store (config::checkPeripheralEntry) is
// never registered; the refusal is logged once per identifier. Never ends
// the cycle; a configuration that can no longer be loaded ends the process
// (status 1, exitOnLoadFailure).
//
// Runs on the main thread.
void inventoryPass(AgentState& state);

}  // namespace tavix::agent
