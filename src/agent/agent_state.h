#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "config/config_store.h"
#include "peripheral/hid_backend.h"
#include "peripheral/peripheral.h"

namespace tavix::broker {
class CarriedOutRequests;
class Connection;
}  // namespace tavix::broker

namespace tavix::agent {

// The journal of carried-out requests in the working directory.
inline constexpr const char* kCarriedOutRequestsFileName = "requests.journal";

// The process-wide state of the agent: the current configuration (published
// as immutable snapshots by the store, whose lock serialises every write of
// "tavix.conf" with the reload after it), the broker connection `conn` (set
// once, by the first successful dial, never replaced), the current receipt
// printer `lineprint` (a copy of the record of the last printer plugged in)
// and whether the activation-code receipt has been printed.
//
// Thread-safe.
class AgentState {
public:
    // `hid`: the HID device layer for the records the agent makes; null means
    // the system's (hidapi). Tests put a simulated bus here.
    explicit AgentState(config::ConfigStore& config, std::shared_ptr<peripheral::HidBackend> hid = nullptr)
        : config_(config), hid_(std::move(hid))
    {
    }
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;

    config::ConfigStore& config() { return config_; }
    std::shared_ptr<const config::Config> currentConfig() const { return config_.current(); }

    // The broker connection, or nothing before the first successful dial.
    std::shared_ptr<broker::Connection> conn() const
    {
        std::lock_guard lock(mutex_);
        return conn_;
    }

    // Sets `conn`; a connection already set stays (it is never replaced).
    void setConn(std::shared_ptr<broker::Connection> connection)
    {
        std::lock_guard lock(mutex_);
        if (!conn_)
            conn_ = std::move(connection);
    }

    // A copy of the current receipt printer's record; an empty record (which
    // cannot print) until a printer is plugged in.
    peripheral::Peripheral lineprint() const
    {
        std::lock_guard lock(mutex_);
        return lineprint_;
    }

    void setLineprint(peripheral::Peripheral printer)
    {
        std::lock_guard lock(mutex_);
        lineprint_ = std::move(printer);
    }

    const std::shared_ptr<peripheral::HidBackend>& hid() const { return hid_; }

    // The record of carried-out requests that the peripherals' queue servers
    // share; none (redeliveries are carried out again) until start-up sets it.
    std::shared_ptr<broker::CarriedOutRequests> carriedOutRequests() const
    {
        std::lock_guard lock(mutex_);
        return carriedOut_;
    }
    void setCarriedOutRequests(std::shared_ptr<broker::CarriedOutRequests> record)
    {
        std::lock_guard lock(mutex_);
        carriedOut_ = std::move(record);
    }

    std::atomic<bool> activationCodePrinted{false};

private:
    config::ConfigStore& config_;
    const std::shared_ptr<peripheral::HidBackend> hid_;
    mutable std::mutex mutex_;
    std::shared_ptr<broker::Connection> conn_;
    peripheral::Peripheral lineprint_;
    std::shared_ptr<broker::CarriedOutRequests> carriedOut_;
};

}  // namespace tavix::agent
