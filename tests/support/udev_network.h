#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::test {

// The bytes of one udev monitor message as udevd rebroadcasts it: the
// "libudev" header (magic feedcafe, network order) followed by the
// properties, each "NAME=value" and a NUL.
std::string udevMessage(const std::vector<std::string>& properties);

// A network namespace of a test's own, so netlink multicasts of parallel
// tests (and of a real udevd) never meet. Needs root. Sockets that a test
// creates inside `run` belong to the namespace for their whole life, whatever
// thread uses them later.
class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Runs `work` on a thread inside the namespace and waits for it.
    void run(const std::function<void()>& work) const;

    // "/proc/<pid>/fd/<n>": the namespace, for `nsenter --net=`.
    std::string path() const;

private:
    int nsFd_ = -1;
};

// How a test message is sent.
enum class Sender {
    Root,    // multicast on udev's group, as uid 0
    Nobody,  // multicast on udev's group, as uid 65534 keeping CAP_NET_ADMIN
};

// Sends one message on udev's multicast group (2) of the calling thread's
// network namespace; false with the reason in `error` on failure.
bool sendUdevMessage(const std::string& message, Sender sender = Sender::Root, std::string* error = nullptr);

// Runs `work` on a thread whose view of the file system shows
// "/run/udev/control" when libudev would otherwise leave a monitor out of
// udev's group (no udev daemon and no devtmpfs on /dev). The host's files are
// left alone: a tmpfs over /run in a mount namespace of that thread only.
void withUdevVisible(const std::function<void()>& work);

// Runs `work` on a thread that sees neither a udev daemon nor a devtmpfs:
// tmpfs over /run and /dev in a mount namespace of that thread only.
void withoutUdev(const std::function<void()>& work);

// Whether libudev, as seen by this process, would join udev's group.
bool hostLibudevJoinsUdevGroup();

bool runningAsRoot();

}  // namespace tavix::test
