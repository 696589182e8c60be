#pragma once

#include <chrono>
#include <memory>

#include "base/process.h"
#include "cloud/curl_doer.h"
#include "peripheral/hid_backend.h"
#include "peripheral/host_commands.h"
#include "peripheral/print_file.h"
#include "peripheral/spooler_snapshots.h"

namespace tavix::config {
class Environment;
}

namespace tavix::peripheral {

// How long each of the two status reads of a drawer waits for an input
// report before it counts as failed (see Peripheral::CashDrawerStatus).
inline constexpr std::chrono::milliseconds kStatusReadBound{2000};

// What the operations on a peripheral record work with, apart from the
// record itself: the HID device layer, where print files are made, the
// environment of the host commands and of the cloud requests, and the bounds
// of reads and commands. The agent builds one from its state at start-up and
// hands it to every operation; tests build their own (a simulated drawer,
// shorter limits, a directory of their own).
//
// A value: copies share the HID layer, the environment and the spooler
// snapshots, and keep them alive.
struct PeripheralTools {
    // The HID device layer; null means the system's (hidapi).
    std::shared_ptr<HidBackend> hid;
    // The bound of each drawer status read.
    std::chrono::milliseconds statusReadBound = kStatusReadBound;
    // Where print files are made (/tmp, named by the system clock).
    PrintFileOptions printFiles;
    // The environment of the host commands (lsusb, lpr), read afresh at each
    // command, so that what a later load of ".env" and "tavix.conf" sets
    // reaches the next command; null: the commands get an empty environment.
    std::shared_ptr<const config::Environment> environment = nullptr;
    // How long the host commands (presence test, lpr) may run.
    commands::TimeLimits commandTimeLimits;
    // The settings of the cloud requests (registration of a peripheral).
    cloud::ExecutorOptions cloud;
    // What printing learnt from the spooler about each print queue; null: a
    // process-wide one.
    std::shared_ptr<SpoolerSnapshots> spooler;

    // The HID device layer to use: `hid`, or the system's.
    [[nodiscard]] HidBackend& hidBackend() const;
    // The spooler snapshots to use: `spooler`, or the process-wide ones.
    [[nodiscard]] SpoolerSnapshots& spoolerSnapshots() const;
    // The whole environment of one host command, from `environment`.
    [[nodiscard]] base::ChildEnvironment commandEnvironment() const;
};

}  // namespace tavix::peripheral
