#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/ci.h"

struct _UMockdevTestbed;

namespace tavix::test {

// The device descriptions under tests/data/devices/.
std::filesystem::path deviceDataDir();

// Whether this process runs with umockdev's preload library in place (the
// folder's main() starts the tests so; see main.cpp). Only then do lsusb,
// libudev and libusb in this process and its children see the test bed.
bool underUmockdev();

// In a test's SetUp: fails under CI=true, else skips, when the tests do not
// run under umockdev.
#define TAVIX_REQUIRE_UMOCKDEV()                                                                                       \
    do {                                                                                                               \
        if (!::tavix::test::underUmockdev()) {                                                                         \
            if (::tavix::test::underCi())                                                                              \
                FAIL() << "umockdev-wrapper missing (Debian package umockdev)";                                        \
            GTEST_SKIP() << "umockdev-wrapper missing (Debian package umockdev)";                                      \
        }                                                                                                              \
    } while (false)

// An emulated USB bus (umockdev's test bed): a sysfs tree and /dev nodes in
// a temporary directory, which the preloaded processes see in place of the
// host's /sys and /dev, and the uevents they receive on their
// NETLINK_KOBJECT_UEVENT sockets.
//
// One per process at a time: the test bed announces itself to the preload
// library through UMOCKDEV_DIR in this process's environment, which child
// processes inherit when their environment is built from it.
//
// Devices are added from descriptions in umockdev-record's format; ioctl
// scripts replay a device's answers to usbdevfs requests (interrupt
// transfers; control transfers cannot be replayed this way, so libusb reads
// no string descriptors and hidapi reports no strings).
//
// Fallible steps throw std::runtime_error: a test bed that cannot be set up
// is a failed test.
class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    // The directory that stands for "/" to the preloaded processes
    // (the value of UMOCKDEV_DIR).
    std::string root() const;

    // Adds the device of tests/data/devices/<name>.umockdev; returns its sysfs
    // path ("/sys/devices/...").
    std::string add(const std::string& name);

    // Replays tests/data/devices/<name>.ioctl for the device node `node`
    // ("/dev/bus/usb/BBB/DDD"): each usbdevfs request is answered from it.
    void replayIoctls(const std::string& node, const std::string& name);

    // Sends a uevent of the device at `syspath` (ACTION `action`, the device's
    // udev properties) to every uevent socket the preloaded processes opened,
    // in the format udevd rebroadcasts (the "libudev" header).
    void uevent(const std::string& syspath, const std::string& action);

private:
    _UMockdevTestbed* testbed_;
};

}  // namespace tavix::test
