/*
 * Connects the kernel's device events to the agent's peripherals. The set-up builds the matcher,
 * connects and starts the monitor, then starts a thread that takes items from the monitor's
 * hand-over. That thread turns each matched event into a PlugEvent and passes it to the handler it
 * was given, while errors are logged and the loop goes on.
 */
#include "agent/hotplug.h"

#include <type_traits>

#include "agent/attachment.h"
#include "agent/inventory.h"
#include "agent/process_end.h"
#include "base/log.h"

namespace tavix::agent {

PlugEvent readPlugEvent(const UdevEvent& event)
{
    PlugEvent plug;
    plug.action = event.action;
    plug.productName = event.property("PRODUCT");
    plug.vendorId = event.property("VENDORID");
    plug.productId = event.property("PRODUCTID");
    plug.manufacturer = event.property("MANUFACTURER");
    plug.deviceType = event.property("DEVICETYPE");
    plug.devName = event.property("DEVNAME");
    return plug;
}

void handlePlugEvent(AgentState& state, const PlugEvent& event)
{
    peripheral::Peripheral record = createPeripheral(state.currentConfig()->TavixId, event.vendorId, event.productId);
    record.Name = event.name();
    record.DevName = event.devName;
    record.TypeIndicator = event.deviceType;
    if (event.action == "add") {
        if (event.deviceType == "LP") {
            // Typed before the copy is stored, so that `lineprint` receives the typed record.
            record.SetDeviceLP();
            // The last printer plugged in is the current one.
            state.setLineprint(record);
        }
        // The result is dropped on purpose: a device whose details cannot be read is still
        // attached below.
        if (event.deviceType == "HID")
            (void)record.SetDeviceHID(state.tools());
        // The record is moved away here, so it must not be used after this call.
        registeredPeripheral(state, std::move(record));
    }
    if (event.action == "remove") {
        // The receipt prints again on the next printer; lineprint keeps the
        // removed one, and its queue server goes on.
        state.activationCodePrinted.store(false);
    }
}

void runEventTask(base::Handoff<UeventItem>& items, const PlugEventHandler& handle, const EventsLostHandler& eventsLost)
{
    // take() blocks the loop between items and yields an empty value once the hand-over is closed,
    // which ends the task.
    while (auto item = items.take()) {
        if (const auto* error = std::get_if<UeventError>(&*item)) {
            // Lost events name no device, so there is nothing to hand to `handle`; only a fresh
            // listing can tell what changed.
            if (error->eventsLost) {
                base::log::failure(error->text + "; listing the USB devices now");
                if (eventsLost)
                    eventsLost();
                continue;
            }
            base::log::failure("error in netlink.Matcher udev detection: " + error->text);
            continue;
        }
        if (handle)
            handle(readPlugEvent(std::get<UdevEvent>(*item)));
    }
}

std::unique_ptr<UeventMonitor> setUpHotplug(PlugEventHandler handle, EventsLostHandler eventsLost)
{
    // exitOnFatalError does not return, so the matcher and the monitor are valid wherever they are
    // dereferenced below.
    auto matcher = getUdevMatcher();
    if (!matcher)
        exitOnFatalError(matcher.error().text());
    base::log::line("Monitoring UEvent kernel message to user-space...");
    auto monitor = UeventMonitor::connect();
    if (!monitor)
        exitOnFatalError("Unable to connect to Netlink Kobject UEvent socket");
    if (!(*monitor)->receivesUdevEvents())
        base::log::failure("no udev daemon found (/run/udev/control missing): hot-plug events will not arrive; "
                           "devices are picked up by the supervisor cycle");
    (*monitor)->start(std::move(*matcher));
    // The detached thread refers to the monitor's hand-over and does not own it, so the monitor
    // must stay alive until the loop has ended. Moving the unique_ptr to the caller does not move
    // the monitor itself, so the reference stays good.
    std::thread([&items = (*monitor)->items(), handle = std::move(handle), eventsLost = std::move(eventsLost)] {
        runEventTask(items, handle, eventsLost);
    }).detach();
    return std::move(*monitor);
}

}  // namespace tavix::agent
