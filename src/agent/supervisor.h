#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "base/result.h"

namespace tavix::agent {

// The slots of the cycle that the peripheral features fill. Empty functions
// do nothing: the cycle still registers, activates and serves the box.
struct SupervisorHooks {
    // At the head of every cycle: list, admit, type and register the USB
    // devices. Never ends the cycle.
    std::function<void()> inventoryPass;
    // While awaiting activation: whether a receipt printer is at hand, and
    // printing the activation code on it.
    std::function<bool()> canPrintActivationCode;
    std::function<void(const std::string& code)> printActivationCode;
    // At the end of a cycle whose box queue is served: serve every
    // registered, admitted, present peripheral whose queue has no consumer.
    std::function<void()> attachmentPass;
};

// Brings the box, one guarded step at a time, from an empty configuration to
// a served broker queue and keeps it there. Every step reads the current
// configuration; a step that obtains a value writes "tavix.conf" and reloads,
// so the steps after it in the same cycle see it. A failing step logs its
// error's text and ends the cycle; the next cycle tries again.
//
// Runs on the main thread.
class Supervisor {
public:
    static constexpr std::chrono::seconds kPause{15};
    // How long a cycle that has just started the box's queue server waits for
    // its subscription before testing whether the box is served. On loopback
    // the server subscribes within a few milliseconds (bench/broker_bench,
    // "Serve until subscribed"); the bound leaves room for a loaded broker
    // and ends at once when the subscription is made.
    static constexpr std::chrono::milliseconds kSubscriptionWait{500};

    explicit Supervisor(AgentState& state, SupervisorHooks hooks = {});

    // One pass of the cycle.
    void checkState();

    // checkState, then 15 s from the end of one pass to the start of the
    // next, for ever.
    [[noreturn]] void run();

private:
    bool isOnline();
    [[nodiscard]] base::Result<std::string> activateTavix();
    [[nodiscard]] base::Status awaitConnection();
    [[nodiscard]] base::Status fetchToken();
    [[nodiscard]] base::Status connectMessageQueue();
    bool isTavixConnected();
    void addTavix();

    // Logs a step's failure, except a value the configuration writer refused
    // (logged there once per value).
    void logFailure(const base::Error& error);
    // Writes "tavix.conf" from the current record as changed by `change` and
    // reloads. A failed reload ends the process (status 1).
    [[nodiscard]] base::Status writeBack(const std::function<void(config::Config&)>& change);

    AgentState& state_;
    SupervisorHooks hooks_;
};

}  // namespace tavix::agent
