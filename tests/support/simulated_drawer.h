#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peripheral/hid_backend.h"

namespace tavix::test {

// A cash drawer on a simulated HID bus, for the drawer's request handling
// without hardware. It lists its interfaces like hidapi (0 matches any id),
// records every report written to it, answers reads from a script of input
// reports (or fails them, or stays silent until the read's time-out), and can
// vanish between the lookup and the opening. It counts openings and closings
// so that tests can check that every handle was released.
//
// Thread-safe.
class SimulatedDrawer : public peripheral::HidBackend {
public:
    // One scripted answer to a read.
    struct ReadStep {
        enum class Kind { Report, Fail, Silent };
        Kind kind = Kind::Silent;
        std::vector<unsigned char> report;

        static ReadStep answer(std::vector<unsigned char> bytes) { return {Kind::Report, std::move(bytes)}; }
        static ReadStep failure() { return {Kind::Fail, {}}; }
        static ReadStep silence() { return {Kind::Silent, {}}; }
    };

    // A drawer with one interface (vendor and product ids, product string).
    SimulatedDrawer(std::uint16_t vendorId, std::uint16_t productId, std::string product = "Cash Drawer");

    // Another interface listed after the first.
    void addInterface(peripheral::HidDeviceInfo info);
    // Unplugged: not listed, not openable.
    void unplug();
    // Listed, but every opening fails (unplugged right after the lookup).
    void vanishOnOpen();
    // Every write fails with the back end's error text `text` (empty: none).
    void failWrites(std::string text);
    // Runs `hook` after every write that the drawer took (outside its lock),
    // before the write returns: the moment the drawer has opened.
    void afterEachWrite(std::function<void()> hook);
    // Answers to the coming reads, in order; once used up, reads stay silent.
    void scriptReads(std::vector<ReadStep> steps);

    std::vector<std::vector<unsigned char>> writes() const;
    int opens() const;
    int closes() const;
    int reads() const;

    // HidBackend
    std::vector<peripheral::HidDeviceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) override;
    std::unique_ptr<peripheral::HidDevice> open(const std::string& path) override;

private:
    class Handle;
    friend class Handle;

    mutable std::mutex mutex_;
    std::vector<peripheral::HidDeviceInfo> interfaces_;
    bool plugged_ = true;
    bool openable_ = true;
    std::optional<std::string> writeError_;
    std::function<void()> afterWrite_;
    std::vector<ReadStep> script_;
    std::size_t nextRead_ = 0;
    std::vector<std::vector<unsigned char>> writes_;
    int opens_ = 0;
    int closes_ = 0;
    int reads_ = 0;
};

}  // namespace tavix::test
