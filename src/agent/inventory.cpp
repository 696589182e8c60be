#include "agent/inventory.h"

#include "agent/process_end.h"
#include "agent/registration.h"
#include "agent/usb_listing.h"
#include "cloud/curl_doer.h"
#include "config/config_file.h"
#include "peripheral/host_commands.h"

namespace tavix::agent {

peripheral::Peripheral createPeripheral(std::int32_t tavixId, const std::string& vendorId, const std::string& productId)
{
    peripheral::Peripheral record;
    record.TavixId = tavixId;
    record.VendorId = vendorId;
    record.ProductId = productId;
    return record;
}

std::vector<peripheral::Peripheral> listUSBDevices(const config::Config& config,
                                                   const peripheral::PeripheralTools& tools, bool* listed)
{
    std::vector<peripheral::Peripheral> records;
    // What ".env" and "tavix.conf" loaded (PATH, proxies) reaches the commands.
    const base::ChildEnvironment environment = tools.commandEnvironment();
    const peripheral::commands::TimeLimits& limits = tools.commandTimeLimits;
    auto listing = peripheral::commands::deviceList(environment, limits.deviceList);
    if (listed != nullptr)
        *listed = listing.has_value();
    if (!listing)
        return records;
    for (const UsbId& id : splitUsbListing(*listing)) {
        peripheral::Peripheral record = createPeripheral(config.TavixId, id.vendorId, id.productId);
        record.Name = peripheral::commands::productName(id.vendorId, id.productId, environment, limits.productName);
        records.push_back(std::move(record));
    }
    return records;
}

bool isAllowedPeripheral(const peripheral::Peripheral& record)
{
    return allowListAdmits(readAllowList(), record.GetVidPid());
}

namespace {

// Hands what the pass saw to the box's facts however the pass ends.
struct PassRecord {
    BoxFacts& facts;
    BoxFacts::Pass pass{BoxFacts::Clock::now(), false, {}};
    ~PassRecord() { facts.passDone(std::move(pass)); }
};

}  // namespace

void inventoryPass(AgentState& state)
{
    const peripheral::PeripheralTools& tools = state.tools();
    PassRecord seen{state.facts()};
    std::vector<peripheral::Peripheral> records = listUSBDevices(*state.currentConfig(), tools, &seen.pass.listed);
    for (const peripheral::Peripheral& record : records)
        seen.pass.devices.push_back({record.VendorId, record.ProductId, false, {}});
    for (std::size_t index = 0; index < records.size(); ++index) {
        peripheral::Peripheral& record = records[index];
        if (!isAllowedPeripheral(record))
            continue;
        if (record.IsHID(tools))
            (void)record.SetDeviceHID(tools);
        else
            record.SetDeviceLP();
        seen.pass.devices[index].admitted = true;
        seen.pass.devices[index].typeIndicator = record.TypeIndicator;
        auto config = state.currentConfig();
        if (record.IsRegistered(*config))
            continue;
        if (config->Token.empty())
            continue;
        // An identifier tavix.conf cannot store (from a garbled listing)
        // would be registered again on every pass; it is refused here, the
        // refusal logged once per identifier.
        if (!config::checkPeripheralEntry(config->Peripherals, record.storedIdentifier()))
            continue;
        // Stores the identifier and reloads, so the records after this one
        // and the rest of the cycle see it; the hot-plug path takes its turn.
        auto registered = registerOnce(state, record);
        // A cloud that does not answer would cost one request time-out per
        // device and hold the rest of the cycle back: the remaining devices
        // wait for the next pass.
        if (!registered && cloud::isNoAnswer(registered.error()))
            return;
    }
}

}  // namespace tavix::agent
