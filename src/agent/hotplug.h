#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent_state.h"
#include "agent/uevent_monitor.h"

namespace tavix::agent {

// The properties of a device event that the event task reads; the host's
// udev rules add them to the events of the devices the agent serves. A
// property the event does not carry reads as empty text.
struct PlugEvent {
    std::string action;
    std::string productName;   // PRODUCT
    std::string vendorId;      // VENDORID
    std::string productId;     // PRODUCTID
    std::string manufacturer;  // MANUFACTURER
    std::string deviceType;    // DEVICETYPE
    std::string devName;       // DEVNAME

    // The display name: "%s - %s" from manufacturer and product.
    std::string name() const { return manufacturer + " - " + productName; }
};

PlugEvent readPlugEvent(const UdevEvent& event);

// The event task's handling of one event that passed the rules. A record is
// made from the event (ids, "%s - %s" name, device node, DEVICETYPE as type).
// "add": an "LP" device is typed as a receipt printer and a copy becomes
// `lineprint`; an "HID" device is typed as a cash drawer when its HID details
// can be read (else it goes on untyped); whatever the type, the record is
// attached (registeredPeripheral), without consulting the allow-list.
// "remove": the activation-code receipt is re-armed; nothing else changes.
void handlePlugEvent(AgentState& state, const PlugEvent& event);

// What the event task does with an event that passed the rules.
using PlugEventHandler = std::function<void(const PlugEvent&)>;
// What it does when the kernel dropped events: what was plugged in meanwhile
// must be found another way (the agent asks for an inventory pass at once).
using EventsLostHandler = std::function<void()>;

// The event task: takes from the monitor's hand-over one item at a time; an
// unparsable message is logged as "error in netlink.Matcher udev detection:"
// followed by a blank and its description, an event goes to `handle`. Events
// the kernel dropped (a full receive buffer) are logged as kEventsLostText
// followed by "; listing the USB devices now", and `eventsLost` is called.
// Ends when the hand-over closes (the monitor stopped).
void runEventTask(base::Handoff<UeventItem>& items, const PlugEventHandler& handle,
                  const EventsLostHandler& eventsLost = nullptr);

// The hot-plug set-up of the main routine: builds the matcher from the fixed
// rules (on failure logs "wrong udev rule syntax, err: ..." and ends the
// process with status 1), logs "Monitoring UEvent kernel message to
// user-space...", connects the monitor (on failure logs "Unable to connect to
// Netlink Kobject UEvent socket" and ends the process with status 1), starts
// it and starts the event task, which lives for the process. Where libudev
// declines udev's group (no udev daemon on the machine) one line says so and
// the agent goes on: devices are then found by the supervisor cycle alone.
//
// The returned monitor is the stop signal for the shutdown task.
std::unique_ptr<UeventMonitor> setUpHotplug(PlugEventHandler handle, EventsLostHandler eventsLost);

}  // namespace tavix::agent
