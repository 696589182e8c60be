#include "agent/uevent_monitor.h"

#include <libudev.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/mutex.h"
#include "base/system_error.h"

namespace tavix::agent {
namespace {

// The multicast group on which udevd rebroadcasts the events it processed.
constexpr unsigned kUdevGroup = 2;

// The subsystems whose events the handler reads: USB devices (which the
// rules label as printers and drawers), and the printer-class and HID-class
// nodes (usbmisc, hidraw). The kernel drops every other udev message before
// it reaches the socket (a filter on the hash in udevd's header), so that a
// burst of other devices' events does not fill the buffer.
constexpr const char* kSubsystems[] = {"usb", "usbmisc", "hidraw"};

// The socket's receive buffer: room for several hundred events while the
// handler waits on a slow cloud. Above net.core.rmem_max it needs
// CAP_NET_ADMIN; without it the kernel's cap applies.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// Errors of udev_monitor_receive_device that mean the socket itself is
// unusable, as opposed to one message that could not be read or parsed.
bool isSocketFailure(int error)
{
    return error == EBADF || error == ENOTSOCK || error == EFAULT || error == ENOTCONN;
}

UdevEvent toEvent(udev_device* device)
{
    UdevEvent event;
    if (const char* action = udev_device_get_action(device))
        event.action = action;
    if (const char* devpath = udev_device_get_devpath(device))
        event.devpath = devpath;
    for (udev_list_entry* entry = udev_device_get_properties_list_entry(device); entry != nullptr;
         entry = udev_list_entry_get_next(entry)) {
        const char* name = udev_list_entry_get_name(entry);
        const char* value = udev_list_entry_get_value(entry);
        if (name != nullptr)
            event.properties.insert_or_assign(name, value != nullptr ? value : "");
    }
    return event;
}

}  // namespace

std::string UdevEvent::property(std::string_view name) const
{
    auto found = properties.find(name);
    return found == properties.end() ? std::string() : found->second;
}

void UeventMonitor::UdevDeleter::operator()(udev* handle) const
{
    udev_unref(handle);
}

void UeventMonitor::MonitorDeleter::operator()(udev_monitor* handle) const
{
    udev_monitor_unref(handle);
}

void UeventMonitor::DeviceDeleter::operator()(udev_device* handle) const
{
    udev_device_unref(handle);
}

base::Result<std::unique_ptr<UeventMonitor>> UeventMonitor::connect()
{
    std::unique_ptr<UeventMonitor> monitor(new UeventMonitor());
    errno = 0;
    monitor->udev_.reset(udev_new());
    if (!monitor->udev_)
        return base::fail(base::systemError("udev_new", errno != 0 ? errno : ENOMEM));
    errno = 0;
    monitor->monitor_.reset(udev_monitor_new_from_netlink(monitor->udev_.get(), "udev"));
    if (!monitor->monitor_)
        return base::fail(base::systemError("udev_monitor_new_from_netlink", errno != 0 ? errno : EINVAL));
    for (const char* subsystem : kSubsystems) {
        if (int status = udev_monitor_filter_add_match_subsystem_devtype(monitor->monitor_.get(), subsystem, nullptr);
            status < 0)
            return base::fail(base::systemError("udev_monitor_filter_add_match_subsystem_devtype", -status));
    }
    if (int status = udev_monitor_enable_receiving(monitor->monitor_.get()); status < 0)
        return base::fail(base::systemError("udev_monitor_enable_receiving", -status));
    if (udev_monitor_set_receive_buffer_size(monitor->monitor_.get(), kReceiveBufferBytes) < 0) {
        const int size = kReceiveBufferBytes;
        (void)::setsockopt(udev_monitor_get_fd(monitor->monitor_.get()), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    monitor->stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!monitor->stopFd_.isValid())
        return base::fail(base::systemError("eventfd", errno));
    return monitor;
}

UeventMonitor::~UeventMonitor()
{
    stop();
}

namespace {

bool boundAddress(udev_monitor* monitor, sockaddr_nl& address)
{
    socklen_t length = sizeof address;
    std::memset(&address, 0, sizeof address);
    return ::getsockname(udev_monitor_get_fd(monitor), reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

}  // namespace

bool UeventMonitor::receivesUdevEvents() const
{
    sockaddr_nl address;
    return boundAddress(monitor_.get(), address) && (address.nl_groups & kUdevGroup) != 0;
}

unsigned UeventMonitor::portId() const
{
    sockaddr_nl address;
    return boundAddress(monitor_.get(), address) ? address.nl_pid : 0;
}

void UeventMonitor::start(UdevMatcher matcher)
{
    base::MutexLock lock(stopMutex_);
    reader_ = std::thread([this, matcher = std::move(matcher)]() mutable { read(std::move(matcher)); });
}

void UeventMonitor::stop()
{
    if (stopFd_.isValid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_.get(), &one, sizeof one);
    }
    items_.close();
    base::MutexLock lock(stopMutex_);
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id())
        reader_.join();
}

void UeventMonitor::read(UdevMatcher matcher)
{
    const int socketFd = udev_monitor_get_fd(monitor_.get());
    for (;;) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            items_.put(UeventError{"unable to wait for netlink socket: " + base::errnoText(errno)});
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;

        errno = 0;
        std::unique_ptr<udev_device, DeviceDeleter> device(udev_monitor_receive_device(monitor_.get()));
        if (!device) {
            const int error = errno;
            // EAGAIN: libudev dropped the message (a sender other than root, a
            // foreign header, an unasked-for unicast) or nothing is left.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == 0)
                continue;
            if (isSocketFailure(error)) {
                items_.put(UeventError{"unable to read netlink socket: " + base::errnoText(error)});
                return;
            }
            // The kernel dropped messages: the receive buffer was full.
            if (error == ENOBUFS) {
                if (!items_.put(UeventError{kEventsLostText, true}))
                    return;
                continue;
            }
            if (!items_.put(UeventError{"unable to parse udev message: " + base::errnoText(error)}))
                return;
            continue;
        }
        UdevEvent event = toEvent(device.get());
        device.reset();
        if (!matcher.matches(event.action, event.properties))
            continue;
        if (!items_.put(std::move(event)))
            return;
    }
}

}  // namespace tavix::agent
