#include "support/udev_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tavix::test {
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

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Runs `work` on a fresh thread and rethrows what it threw.
void onThread(const std::function<void()>& work)
{
    std::exception_ptr failure;
    std::thread([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure)
        std::rethrow_exception(failure);
}

void bringLoopbackUp()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(errnoText("socket"));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    ::close(fd);
}

bool devIsDevtmpfs()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        if (mountPoint != "/dev")
            continue;
        auto separator = line.find(" - ");
        if (separator != std::string::npos && line.compare(separator + 3, 9, "devtmpfs ") == 0)
            return true;
    }
    return false;
}

// A mount namespace for the calling thread alone, with nothing propagating
// back to the host.
void privateMounts()
{
    if (::unshare(CLONE_NEWNS) != 0)
        throw std::runtime_error(errnoText("unshare(CLONE_NEWNS)"));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error(errnoText("mount --make-rprivate /"));
}

void mountTmpfs(const char* where)
{
    if (::mount("tmpfs", where, "tmpfs", 0, "mode=0755") != 0)
        throw std::runtime_error(errnoText("mount tmpfs"));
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
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    return message + body;
}

PrivateNetwork::PrivateNetwork()
{
    onThread([this] {
        if (::unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error(errnoText("unshare(CLONE_NEWNET)"));
        nsFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (nsFd_ < 0)
            throw std::runtime_error(errnoText("open netns"));
        bringLoopbackUp();
    });
}

PrivateNetwork::~PrivateNetwork()
{
    if (nsFd_ >= 0)
        ::close(nsFd_);
}

void PrivateNetwork::run(const std::function<void()>& work) const
{
    onThread([&] {
        if (::setns(nsFd_, CLONE_NEWNET) != 0)
            throw std::runtime_error(errnoText("setns"));
        work();
    });
}

std::string PrivateNetwork::path() const
{
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(nsFd_);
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
                    *error = errnoText("drop to nobody");
                return false;
            }
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
            if (::syscall(SYS_capset, &header, data) != 0) {
                if (error)
                    *error = errnoText("capset");
                return false;
            }
        }
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (fd < 0) {
            if (error)
                *error = errnoText("socket");
            return false;
        }
        sockaddr_nl destination{};
        destination.nl_family = AF_NETLINK;
        destination.nl_groups = 2;
        ssize_t sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&destination),
                                sizeof destination);
        if (sent < 0 && error)
            *error = errnoText("sendto");
        ::close(fd);
        return sent == static_cast<ssize_t>(message.size());
    };
    if (sender == Sender::Root)
        return send();
    // A thread of its own, which inherits the caller's network namespace.
    bool sent = false;
    std::thread([&] { sent = send(); }).join();
    return sent;
}

bool hostLibudevJoinsUdevGroup()
{
    return ::access("/run/udev/control", F_OK) == 0 || devIsDevtmpfs();
}

void withUdevVisible(const std::function<void()>& work)
{
    onThread([&] {
        if (!hostLibudevJoinsUdevGroup()) {
            privateMounts();
            mountTmpfs("/run");
            ::mkdir("/run/udev", 0755);
            int fd = ::open("/run/udev/control", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
        work();
    });
}

void withoutUdev(const std::function<void()>& work)
{
    onThread([&] {
        privateMounts();
        mountTmpfs("/run");
        mountTmpfs("/dev");
        work();
    });
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

}  // namespace tavix::test
