#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/box_facts.h"
#include "agent/spooler_queue_states.h"
#include "base/mutex.h"
#include "cloud/curl_doer.h"
#include "config/config_store.h"
#include "peripheral/hid_backend.h"
#include "peripheral/peripheral.h"
#include "peripheral/tools.h"

namespace tavix::broker {
class CarriedOutRequests;
class Connection;
}  // namespace tavix::broker

namespace tavix::diagnostics {
class PrinterQueueStates;
}

namespace tavix::agent {

// Turns per key: work for one key runs one call at a time, work for
// different keys runs side by side. The keys ever used are kept (one small
// entry per device the box has seen). Thread-safe.
class KeyedTurns {
public:
    // Runs `work` once every earlier call for `key` has ended.
    void inTurn(const std::string& key, const std::function<void()>& work) EXCLUDES(mutex_);

private:
    base::Mutex mutex_;
    std::map<std::string, std::shared_ptr<base::Mutex>> turns_ GUARDED_BY(mutex_);
};

// The journal of carried-out requests in the working directory.
inline constexpr const char* kCarriedOutRequestsFileName = "requests.journal";

// The tools of the agent's peripheral operations and cloud requests, built
// from the agent's environment (the one its configuration is bound from):
// host commands and proxy settings read `environment` at each use, so what a
// later load of ".env" and "tavix.conf" sets reaches them. `hid`: the HID
// device layer; null means the system's (hidapi). Everything else keeps its
// default (limits, bounds, print files under /tmp, request time-outs, the
// system's trust store). Every copy keeps `environment` alive.
[[nodiscard]] peripheral::PeripheralTools agentTools(std::shared_ptr<const config::Environment> environment,
                                                     std::shared_ptr<peripheral::HidBackend> hid = nullptr);

// The process-wide state of the agent: the current configuration (published
// as immutable snapshots by the store, whose lock serialises every write of
// "tavix.conf" with the reload after it), the tools that every peripheral
// operation and cloud request of the agent is handed (built once, never
// changed), the broker connection `conn` (set once, by the first successful
// dial, never replaced), the current receipt printer `lineprint` (a copy of
// the record of the last printer plugged in) and whether the activation-code
// receipt has been printed.
//
// Thread-safe.
class AgentState {
public:
    // The tools are agentTools(config.sharedEnvironment(), hid). Tests put a
    // simulated bus in `hid`.
    explicit AgentState(config::ConfigStore& config, std::shared_ptr<peripheral::HidBackend> hid = nullptr)
        : AgentState(config, agentTools(config.sharedEnvironment(), std::move(hid)))
    {
    }
    AgentState(config::ConfigStore& config, peripheral::PeripheralTools tools)
        : config_(config), tools_(std::move(tools)), printerQueueStates_(std::make_shared<SpoolerQueueStates>(tools_))
    {
    }
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;

    config::ConfigStore& config() { return config_; }
    std::shared_ptr<const config::Config> currentConfig() const { return config_.current(); }

    // The broker connection, or nothing before the first successful dial.
    std::shared_ptr<broker::Connection> conn() const
    {
        base::MutexLock lock(mutex_);
        return conn_;
    }

    // Sets `conn`; a connection already set stays (it is never replaced).
    void setConn(std::shared_ptr<broker::Connection> connection)
    {
        base::MutexLock lock(mutex_);
        if (!conn_)
            conn_ = std::move(connection);
    }

    // A copy of the current receipt printer's record; an empty record (which
    // cannot print) until a printer is plugged in.
    peripheral::Peripheral lineprint() const
    {
        base::MutexLock lock(mutex_);
        return lineprint_;
    }

    void setLineprint(peripheral::Peripheral printer)
    {
        base::MutexLock lock(mutex_);
        lineprint_ = std::move(printer);
    }

    // What the agent hands to every operation on a peripheral record.
    const peripheral::PeripheralTools& tools() const { return tools_; }
    // The settings of every cloud request of the agent.
    const cloud::ExecutorOptions& cloudOptions() const { return tools_.cloud; }

    // The record of carried-out requests that the peripherals' queue servers
    // share; none (redeliveries are carried out again) until start-up sets it.
    std::shared_ptr<broker::CarriedOutRequests> carriedOutRequests() const
    {
        base::MutexLock lock(mutex_);
        return carriedOut_;
    }
    void setCarriedOutRequests(std::shared_ptr<broker::CarriedOutRequests> record)
    {
        base::MutexLock lock(mutex_);
        carriedOut_ = std::move(record);
    }

    // What the agent learnt as it went, for the box's diagnostics.
    BoxFacts& facts() const { return *facts_; }
    std::shared_ptr<BoxFacts> sharedFacts() const { return facts_; }

    // What the print spooler last said about each printer's queue: what
    // printing learnt (tests may set other answers).
    std::shared_ptr<const diagnostics::PrinterQueueStates> printerQueueStates() const
    {
        base::MutexLock lock(mutex_);
        return printerQueueStates_;
    }
    void setPrinterQueueStates(std::shared_ptr<const diagnostics::PrinterQueueStates> states)
    {
        base::MutexLock lock(mutex_);
        printerQueueStates_ = std::move(states);
    }

    std::atomic<bool> activationCodePrinted{false};

    // The turns of registering each device (agent/registration.h), by its
    // stored identifier.
    KeyedTurns& registrationTurns() { return registrationTurns_; }

    // Asks the supervisor for its next pass now rather than at the end of
    // its pause (hot-plug events were lost: what was plugged in meanwhile is
    // found by the pass's listing).
    void requestPass() EXCLUDES(passMutex_);
    // The supervisor's pause between passes: returns after `pause`, or as
    // soon as a pass is requested (at once when one was requested during the
    // pass); the request is then spent.
    void awaitNextPass(std::chrono::milliseconds pause) EXCLUDES(passMutex_);

private:
    base::Mutex passMutex_;
    base::ConditionVariable passRequested_;
    bool passWanted_ GUARDED_BY(passMutex_) = false;
    KeyedTurns registrationTurns_;
    config::ConfigStore& config_;
    const peripheral::PeripheralTools tools_;
    mutable base::Mutex mutex_;
    std::shared_ptr<broker::Connection> conn_ GUARDED_BY(mutex_);
    peripheral::Peripheral lineprint_ GUARDED_BY(mutex_);
    std::shared_ptr<broker::CarriedOutRequests> carriedOut_ GUARDED_BY(mutex_);
    const std::shared_ptr<BoxFacts> facts_ = std::make_shared<BoxFacts>();
    std::shared_ptr<const diagnostics::PrinterQueueStates> printerQueueStates_ GUARDED_BY(mutex_);
};

}  // namespace tavix::agent
