#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "config/config_store.h"

namespace tavix::broker {
class Connection;
}

namespace tavix::agent {

// The process-wide state of the agent: the current configuration (published
// as immutable snapshots by the store, whose lock serialises every write of
// "tavix.conf" with the reload after it), the broker connection `conn` (set
// once, by the first successful dial, never replaced) and whether the
// activation-code receipt has been printed.
//
// Thread-safe.
class AgentState {
public:
    explicit AgentState(config::ConfigStore& config) : config_(config) {}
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

    std::atomic<bool> activationCodePrinted{false};

private:
    config::ConfigStore& config_;
    mutable std::mutex mutex_;
    std::shared_ptr<broker::Connection> conn_;
};

}  // namespace tavix::agent
