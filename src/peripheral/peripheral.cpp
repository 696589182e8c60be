#include "peripheral/peripheral.h"

#include <algorithm>
#include <array>
#include <utility>

#include "broker/channel.h"
#include "broker/connection.h"
#include "cloud/operations.h"
#include "config/environment.h"
#include "peripheral/hid_layer.h"
#include "peripheral/host_commands.h"

namespace tavix::peripheral {
namespace {

struct TypeRow {
    std::string_view indicator;
    std::string_view apiType;
};

constexpr std::array<TypeRow, 4> kTypeTable = {{
    {"cash_drawer", cloud::peripheralTypeCashDrawer},
    {"barcode_printer", cloud::peripheralTypeBarcodePrinter},
    {"receipt_printer", cloud::peripheralTypeReceiptPrinter},
    {"regular_printer", cloud::peripheralTypeRegularPrinter},
}};

}  // namespace

HidBackend& Peripheral::hidBackend() const
{
    if (hid)
        return *hid;
    static const std::shared_ptr<HidBackend> system = systemHidBackend();
    return *system;
}

base::ChildEnvironment Peripheral::hostEnvironment() const
{
    return commandEnvironment ? *commandEnvironment : config::childEnvironment();
}

std::string Peripheral::GetVidPid() const
{
    return VendorId + ":" + ProductId;
}

std::string Peripheral::GetQueue() const
{
    return std::to_string(TavixId) + "-" + VendorId + "-" + ProductId;
}

std::string Peripheral::storedIdentifier() const
{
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
    return std::string(cloud::peripheralTypeUnknown);
}

base::Result<HidDeviceInfo> Peripheral::HIDInfo() const
{
    auto entries = lookupHid(hidBackend(), VendorId, ProductId);
    if (!entries)
        return base::fail(entries.error());
    if (entries->empty())
        return base::fail("can't find hid. vendor id: " + VendorId);
    return std::move(entries->front());
}

bool Peripheral::IsHID() const
{
    auto info = HIDInfo();
    return info && info->vendor_id != 0 && info->product_id != 0;
}

base::Result<bool> Peripheral::SetDeviceHID()
{
    auto entries = lookupHid(hidBackend(), VendorId, ProductId);
    if (!entries)
        return base::fail(entries.error());
    if (entries->empty())
        return base::fail("device not found");
    Device = std::move(entries->front());
    Name = Device.product_string;
    TypeIndicator = kCashDrawer;
    CanPrint = false;
    IsCashDrawer = true;
    return true;
}

void Peripheral::SetDeviceLP()
{
    TypeIndicator = kReceiptPrinter;
    IsCashDrawer = false;
    CanPrint = true;
}

bool Peripheral::IsConnected() const
{
    return commands::isPresent(VendorId, ProductId, hostEnvironment(), commandTimeLimits.presence);
}

bool Peripheral::IsConnectedToMessageQueue(broker::Connection& conn) const
{
    auto channel = conn.Channel();
    if (!channel)
        return false;
    bool served = (*channel)->HasConsumer(GetQueue());
    (void)(*channel)->Close();
    return served;
}

bool Peripheral::IsRegistered(const config::Config& config) const
{
    const std::string stored = storedIdentifier();
    return std::ranges::find(config.Peripherals, stored) != config.Peripherals.end();
}

config::UpdateStatus Peripheral::AddPeripheralToConfig(config::ConfigStore& store) const
{
    std::string stored = storedIdentifier();
    return store.update([&](config::Config& config) { config.Peripherals.push_back(stored); });
}

base::Result<cloud::TavixPeripheral> Peripheral::RegisterDevice(const config::Config& config) const
{
    // With the single token editor the construction cannot fail; a failure
    // would still be reported rather than dereferenced.
    auto client = NewClient(config.CoreApiUrl, config.Token);
    if (!client)
        return base::fail(client.error());
    cloud::TavixPeripheralCreate body{
        .Identifier = GetQueue(),
        .Name = Name,
        .Type = getPeripheralType(),
    };
    auto response = client->PostTavixesPeripherals(&cloud::Context::background(), config.TavixId, body);
    if (!response)
        return base::fail(response.error());
    return cloud::decodeTavixPeripheral(response->body);
}

base::Result<cloud::Client> NewClient(const std::string& baseUrl, const std::string& token)
{
    return cloud::NewClient(baseUrl, token);
}

broker::RequestHandler requestHandler(std::shared_ptr<const Peripheral> record)
{
    return [record = std::move(record)](const std::string& body) { return record->Action(body); };
}

}  // namespace tavix::peripheral
