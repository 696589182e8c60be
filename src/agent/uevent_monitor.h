#pragma once

#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "agent/udev_rules.h"
#include "base/handoff.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/unique_fd.h"

struct udev;
struct udev_monitor;
struct udev_device;

namespace tavix::agent {

// One device event as udev rebroadcast it after applying its rules.
struct UdevEvent {
    std::string action;   // the ACTION property
    std::string devpath;  // the DEVPATH property
    UdevProperties properties;

    // The value of a property, empty when the event does not carry it.
    std::string property(std::string_view name) const;
};

// What the monitor hands to the event task: an event that passed the rules,
// or the description of a message that could not be read or parsed, or of
// events that the kernel dropped because the socket's buffer was full
// (`eventsLost`; its text is kEventsLostText).
struct UeventError {
    std::string text;
    bool eventsLost = false;
};
inline constexpr const char* kEventsLostText =
    "hot-plug events were lost: the netlink socket's receive buffer overflowed";
using UeventItem = std::variant<UdevEvent, UeventError>;

// The hot-plug monitor on libudev: a NETLINK_KOBJECT_UEVENT socket bound to
// udev's multicast group (the events udevd rebroadcasts after its rules ran),
// with a reading task that parses each message, passes it through a
// matcher and hands it over, unbuffered, to whoever takes from `items()`.
//
// The socket takes only udev's messages about the subsystems the handler
// reads (usb, usbmisc, hidraw; a filter in the kernel, on the subsystem hash
// of udevd's header) and has a receive buffer for a burst of several hundred
// of them. When the kernel still had to drop some (the buffer full while the
// event task waits on a slow cloud), the reading task hands over an
// UeventError with `eventsLost` set.
//
// libudev reads only messages that carry the "libudev" header and that a
// process with uid 0 sent (or the monitor's own uid); other messages are
// dropped without a word. Where no udev daemon runs ("/run/udev/control"
// missing) and /dev is not a devtmpfs, libudev leaves the socket out of
// udev's group: the monitor then works but never receives anything, which
// `receivesUdevEvents` tells.
//
// `connect` and the destructor on any one thread; `stop` from any thread.
class UeventMonitor {
public:
    // Opens and binds the socket ("udev" group, port id chosen by the
    // kernel). The error text is libudev's.
    [[nodiscard]] static base::Result<std::unique_ptr<UeventMonitor>> connect();

    ~UeventMonitor();
    UeventMonitor(const UeventMonitor&) = delete;
    UeventMonitor& operator=(const UeventMonitor&) = delete;

    // Whether the socket joined udev's group.
    bool receivesUdevEvents() const;
    // The socket's netlink port id (for tests that send to it).
    unsigned portId() const;

    // Starts the reading task. Every event that `matcher` passes and every
    // unparsable message is handed to `items()`; the task waits while nobody
    // takes. A failed socket read is handed over once and ends the task.
    void start(UdevMatcher matcher);

    // The stop signal: the reading task ends and the hand-over closes. Returns
    // once the task has ended. Idempotent.
    void stop();

    base::Handoff<UeventItem>& items() { return items_; }

private:
    UeventMonitor() = default;
    void read(UdevMatcher matcher);

    struct UdevDeleter {
        void operator()(udev* handle) const;
    };
    struct MonitorDeleter {
        void operator()(udev_monitor* handle) const;
    };
    struct DeviceDeleter {
        void operator()(udev_device* handle) const;
    };
    std::unique_ptr<udev, UdevDeleter> udev_;
    std::unique_ptr<udev_monitor, MonitorDeleter> monitor_;
    base::UniqueFd stopFd_;
    // Keeps a stop from joining the reader while start sets it up.
    base::Mutex stopMutex_;
    std::thread reader_ GUARDED_BY(stopMutex_);
    base::Handoff<UeventItem> items_;
};

}  // namespace tavix::agent
