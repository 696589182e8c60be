#include "udevsim/udev_sender.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/system_error.h"
#include "base/unique_fd.h"

namespace tavix::udevsim {
namespace {

struct MonitorHeader {
    char prefix[8];
    std::uint32_t magic;
    std::uint32_t headerSize;
    std::uint32_t propertiesOffset;
    std::uint32_t propertiesLength;
    std::uint32_t filterSubsystemHash;
    std::uint32_t filterDevtypeHash;
    std::uint32_t filterTagBloomHigh;
    std::uint32_t filterTagBloomLow;
};

// MurmurHash2 (seed 0) of `text`, the hash udevd puts in the header for the
// socket filters that libudev's receivers install in the kernel: words read
// in the machine's byte order, as udevd and libudev on the same machine do.
std::uint32_t murmurHash2(std::string_view text)
{
    constexpr std::uint32_t m = 0x5bd1e995;
    std::uint32_t h = static_cast<std::uint32_t>(text.size());
    const char* data = text.data();
    std::size_t left = text.size();
    for (; left >= 4; data += 4, left -= 4) {
        std::uint32_t k = 0;
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    switch (left) {
    case 3:
        h ^= byte(2) << 16;
        [[fallthrough]];
    case 2:
        h ^= byte(1) << 8;
        [[fallthrough]];
    case 1:
        h ^= byte(0);
        h *= m;
        break;
    default:
        break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// The hash of property `name`'s value in the header's form; 0 without one.
std::uint32_t filterHash(const std::vector<std::string>& properties, std::string_view name)
{
    for (const auto& property : properties) {
        if (property.size() > name.size() && property.starts_with(name) && property[name.size()] == '=')
            return htonl(murmurHash2(std::string_view(property).substr(name.size() + 1)));
    }
    return 0;
}

}  // namespace

std::string udevMessage(const std::vector<std::string>& properties)
{
    std::string body;
    for (const auto& property : properties) {
        body += property;
        body += '\0';
    }
    MonitorHeader header{};
    std::memcpy(header.prefix, "libudev", 8);
    header.magic = htonl(0xfeedcafe);
    header.headerSize = sizeof header;
    header.propertiesOffset = sizeof header;
    header.propertiesLength = static_cast<std::uint32_t>(body.size());
    // As udevd fills them: what a receiver's kernel-side filter compares.
    header.filterSubsystemHash = filterHash(properties, "SUBSYSTEM");
    header.filterDevtypeHash = filterHash(properties, "DEVTYPE");
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    return message + body;
}

bool sendUdevMessage(const std::string& message, Sender sender, std::string* error)
{
    auto send = [&]() -> bool {
        if (sender == Sender::Nobody) {
            // Only this thread changes identity (raw system calls, not the
            // process-wide glibc wrappers); it keeps CAP_NET_ADMIN, which a
            // multicast on this netlink family requires, so that what stops
            // the message is the receiver's check of the sender's uid.
            if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
                if (error)
                    *error = base::systemCallError("drop to nobody", errno);
                return false;
            }
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
            if (::syscall(SYS_capset, &header, data) != 0) {
                if (error)
                    *error = base::systemCallError("capset", errno);
                return false;
            }
        }
        base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
        if (!fd.isValid()) {
            if (error)
                *error = base::systemCallError("socket", errno);
            return false;
        }
        sockaddr_nl destination{};
        destination.nl_family = AF_NETLINK;
        destination.nl_groups = 2;
        ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&destination),
                                sizeof destination);
        if (sent < 0 && error)
            *error = base::systemCallError("sendto", errno);
        return sent == static_cast<ssize_t>(message.size());
    };
    if (sender == Sender::Root)
        return send();
    // A thread of its own, which inherits the caller's network namespace.
    bool sent = false;
    std::thread([&] { sent = send(); }).join();
    return sent;
}

}  // namespace tavix::udevsim
