#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "udevsim/private_network.h"
#include "udevsim/udev_sender.h"

namespace tavix::test {

// The network namespace, the forwarder and the sender live with the udevsim
// tool; the tests use them under these names.
using udevsim::NetnsForwarder;
using udevsim::PrivateNetwork;
using udevsim::Sender;
using udevsim::sendUdevMessage;
using udevsim::udevMessage;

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
