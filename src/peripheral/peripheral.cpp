/*
 * Derives a device's name forms from its ids, types the record, and ties it to the presence test,
 * the configuration and the cloud. SetDeviceHID or SetDeviceLP should come before RegisterDevice,
 * which sends the type mapped from the indicator they set. HID lookups are made afresh on each
 * call, while the configuration is matched by id text alone.
 */
#include "peripheral/peripheral.h"

#include <algorithm>
#include <array>
#include <utility>

#include "cloud/operations.h"
#include "peripheral/hid_layer.h"
#include "peripheral/host_commands.h"

namespace tavix::peripheral {
namespace {

struct TypeRow {
    std::string_view indicator;
    std::string_view apiType;
};

// An indicator without a row here is registered as the unknown type, so a new kind of device needs
// its own row.
constexpr std::array<TypeRow, 4> kTypeTable = {{
    {"cash_drawer", cloud::kPeripheralTypeCashDrawer},
    {"barcode_printer", cloud::kPeripheralTypeBarcodePrinter},
    {"receipt_printer", cloud::kPeripheralTypeReceiptPrinter},
    {"regular_printer", cloud::kPeripheralTypeRegularPrinter},
}};

}  // namespace

std::string Peripheral::GetVidPid() const
{
    return VendorId + ":" + ProductId;
}

std::string Peripheral::GetQueue() const
{
    // Box 7 with ids 1a2b and 3c4d gives "7-1a2b-3c4d".
    return std::to_string(TavixId) + "-" + VendorId + "-" + ProductId;
}

std::string Peripheral::storedIdentifier() const
{
    // Joined without a separator, as "1a2b3c4d". IsRegistered and AddPeripheralToConfig must share
    // this form, or an added device would still look unregistered.
    return VendorId + ProductId;
}

std::string Peripheral::printQueueName() const
{
    return VendorId + "-" + ProductId;
}

std::string Peripheral::getPeripheralType() const
{
    for (const TypeRow& row : kTypeTable) {
        if (TypeIndicator == row.indicator)
            return std::string(row.apiType);
    }
    return std::string(cloud::kPeripheralTypeUnknown);
}

base::Result<HidDeviceInfo> Peripheral::HIDInfo(const PeripheralTools& tools) const
{
    auto entries = lookupHid(tools.hidBackend(), VendorId, ProductId);
    if (!entries)
        return base::fail(entries.error());
    if (entries->empty())
        return base::fail("can't find hid. vendor id: " + VendorId);
    return std::move(entries->front());
}

bool Peripheral::IsHID(const PeripheralTools& tools) const
{
    auto info = HIDInfo(tools);
    // Tests the ids of the entry found, not the record's: an id of 0 matches any device in the
    // lookup, so finding an entry does not prove that its ids are usable.
    return info && info->vendor_id != 0 && info->product_id != 0;
}

base::Result<bool> Peripheral::SetDeviceHID(const PeripheralTools& tools)
{
    auto entries = lookupHid(tools.hidBackend(), VendorId, ProductId);
    if (!entries)
        return base::fail(entries.error());
    if (entries->empty())
        return base::fail("device not found");
    // Fields are assigned only once the lookup has succeeded, so an error leaves no half-typed
    // record. Device comes first because Name is copied from it.
    Device = std::move(entries->front());
    Name = Device.product_string;
    TypeIndicator = kCashDrawer;
    CanPrint = false;
    IsCashDrawer = true;
    return true;
}

void Peripheral::SetDeviceLP()
{
    // Sets both flags, so a record typed earlier as a drawer changes over completely; Device and
    // Name keep their values.
    TypeIndicator = kReceiptPrinter;
    IsCashDrawer = false;
    CanPrint = true;
}

bool Peripheral::IsConnected(const PeripheralTools& tools) const
{
    return commands::isPresent(VendorId, ProductId, tools.commandEnvironment(), tools.commandTimeLimits.presence);
}

bool Peripheral::IsRegistered(const config::Config& config) const
{
    const std::string stored = storedIdentifier();
    // The comparison is case-sensitive: "1A2B3C4D" does not match "1a2b3c4d".
    return std::ranges::find(config.Peripherals, stored) != config.Peripherals.end();
}

config::UpdateStatus Peripheral::AddPeripheralToConfig(config::ConfigStore& store) const
{
    std::string stored = storedIdentifier();
    return store.update([&](config::Config& config) { config.Peripherals.push_back(stored); });
}

base::Result<cloud::TavixPeripheral> Peripheral::RegisterDevice(const PeripheralTools& tools,
                                                                const config::Config& config) const
{
    // With the single token editor the construction cannot fail; a failure
    // would still be reported rather than dereferenced.
    auto client = peripheral::NewClient(config.CoreApiUrl, config.Token, tools.cloud);
    if (!client)
        return base::fail(client.error());
    cloud::TavixPeripheralCreate body{
        .Identifier = GetQueue(),
        .Name = Name,
        .Type = getPeripheralType(),
    };
    // The box id in the request path comes from `config`, while the one inside the identifier is
    // the record's own, taken when it was made.
    auto response = client->PostTavixesPeripherals(&cloud::Context::background(), config.TavixId, body);
    if (!response)
        return base::fail(response.error());
    return cloud::decodeTavixPeripheral(response->body);
}

base::Result<cloud::Client> NewClient(const std::string& baseUrl, const std::string& token,
                                      const cloud::ExecutorOptions& executor)
{
    // The cloud:: qualifier matters: a plain NewClient would also find this function, which has
    // the same parameters.
    return cloud::NewClient(baseUrl, token, executor);
}

}  // namespace tavix::peripheral
