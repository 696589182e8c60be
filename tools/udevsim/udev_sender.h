#pragma once

#include <string>
#include <vector>

namespace tavix::udevsim {

// The bytes of one udev monitor message as udevd rebroadcasts it: the
// "libudev" header (magic feedcafe, network order, and the hashes of the
// SUBSYSTEM and DEVTYPE values that receivers' kernel-side filters compare)
// followed by the properties, each "NAME=value" and a NUL.
std::string udevMessage(const std::vector<std::string>& properties);

// How a message is sent.
enum class Sender {
    Root,    // multicast on udev's group, as uid 0
    Nobody,  // multicast on udev's group, as uid 65534 keeping CAP_NET_ADMIN
};

// Sends one message on udev's multicast group (2) of the calling thread's
// network namespace; false with the reason in `error` on failure. Needs root
// (CAP_NET_ADMIN).
bool sendUdevMessage(const std::string& message, Sender sender = Sender::Root, std::string* error = nullptr);

}  // namespace tavix::udevsim
