/*
 * Runs a test's work on a thread with its own view of /run and /dev, so that udev looks present or
 * absent to it. Both wrappers detach that thread's mount namespace before they mount anything, an
 * order that keeps the host's mounts unchanged. Failing to detach or mount throws
 * std::runtime_error before the work starts.
 */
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
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/system_error.h"

namespace tavix::test {
namespace {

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
        // A varying number of optional fields precedes " - ", so the file system type is looked up
        // after it, not by position.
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
        throw std::runtime_error(base::systemCallError("unshare(CLONE_NEWNS)", errno));
    // The new namespace inherits shared propagation, which would carry the later mounts back to
    // the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error(base::systemCallError("mount --make-rprivate /", errno));
}

void mountTmpfs(const char* where)
{
    if (::mount("tmpfs", where, "tmpfs", 0, "mode=0755") != 0)
        throw std::runtime_error(base::systemCallError("mount tmpfs", errno));
}

}  // namespace

bool hostLibudevJoinsUdevGroup()
{
    return ::access("/run/udev/control", F_OK) == 0 || devIsDevtmpfs();
}

void withUdevVisible(const std::function<void()>& work)
{
    udevsim::onFreshThread([&] {
        if (!hostLibudevJoinsUdevGroup()) {
            privateMounts();
            // An empty /run takes the control file, so the host's own directory is not written to.
            mountTmpfs("/run");
            ::mkdir("/run/udev", 0755);
            // The file stays empty; the check above only asks whether it exists.
            int fd = ::open("/run/udev/control", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
        work();
    });
}

void withoutUdev(const std::function<void()>& work)
{
    udevsim::onFreshThread([&] {
        privateMounts();
        mountTmpfs("/run");
        // Covering /run hides the control file, but a devtmpfs on /dev would also count as a sign
        // of udev.
        mountTmpfs("/dev");
        work();
    });
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

}  // namespace tavix::test
