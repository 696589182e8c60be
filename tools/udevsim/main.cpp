// udevsim: plays the udev daemon for the demo and for integrators.
//
//   udevsim send ACTION DEVICETYPE VENDORID PRODUCTID [MANUFACTURER [PRODUCT]]
//       Sends one device event, as udevd rebroadcasts it after its rules ran
//       (the properties tavix's udev rules add), on udev's netlink group of
//       the current network namespace. Needs root.
//   udevsim run [--forward PORT]... -- COMMAND [ARG]...
//       Runs COMMAND in a network namespace of its own, with each loopback
//       PORT of the host forwarded in (same port number), so that events sent
//       there with `nsenter --net=/proc/<pid>/ns/net udevsim send ...` reach
//       COMMAND and nothing else on the machine. Exits with COMMAND's status.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "base/termination.h"
#include "udevsim/private_network.h"
#include "udevsim/udev_sender.h"

namespace {

using namespace tavix::udevsim;

volatile sig_atomic_t commandPid = 0;

void passOn(int signo)
{
    if (commandPid > 0)
        ::kill(commandPid, signo);
}

int usage()
{
    std::fprintf(stderr, "usage: udevsim send ACTION DEVICETYPE VENDORID PRODUCTID [MANUFACTURER [PRODUCT]]\n"
                         "       udevsim run [--forward PORT]... -- COMMAND [ARG]...\n");
    return 2;
}

int send(int argc, char** argv)
{
    if (argc < 6 || argc > 8)
        return usage();
    static const std::string devpath = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    std::vector<std::string> properties = {"ACTION=" + std::string(argv[2]),
                                           "DEVPATH=" + devpath,
                                           "SUBSYSTEM=usb",
                                           "SEQNUM=" + std::to_string(::getpid()),
                                           "DEVICETYPE=" + std::string(argv[3]),
                                           "VENDORID=" + std::string(argv[4]),
                                           "PRODUCTID=" + std::string(argv[5]),
                                           "MANUFACTURER=" + std::string(argc > 6 ? argv[6] : ""),
                                           "PRODUCT=" + std::string(argc > 7 ? argv[7] : ""),
                                           "DEVNAME=/dev/bus/usb/001/002"};
    std::string error;
    if (!sendUdevMessage(udevMessage(properties), Sender::Root, &error)) {
        std::fprintf(stderr, "udevsim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int run(int argc, char** argv)
{
    std::vector<int> ports;
    int at = 2;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        if (std::strcmp(argv[at], "--forward") != 0 || at + 1 >= argc)
            return usage();
        ports.push_back(std::atoi(argv[++at]));
    }
    if (at + 1 >= argc)
        return usage();
    char** command = argv + at + 1;
    try {
        PrivateNetwork network;
        std::list<NetnsForwarder> forwarders;
        for (int port : ports)
            forwarders.emplace_back(network, static_cast<std::uint16_t>(port));
        pid_t child = ::fork();
        if (child == 0) {
            if (::setns(network.fd(), CLONE_NEWNET) != 0)
                _exit(127);
            ::execvp(command[0], command);
            _exit(127);
        }
        if (child < 0)
            return 1;
        // Termination signals are passed on; udevsim ends with the command.
        commandPid = child;
        for (int signo : {SIGTERM, SIGINT, SIGQUIT, SIGHUP})
            ::signal(signo, passOn);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
            if (errno != EINTR)
                return 1;
        }
        return tavix::base::Termination::fromWaitStatus(status).shellStatus();  // as a shell passes it on
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "udevsim: %s\n", failure.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "send") == 0)
        return send(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0)
        return run(argc, argv);
    return usage();
}
