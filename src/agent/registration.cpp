/*
 * Registers one peripheral with the cloud and stores its identifier, one caller at a time per
 * identifier. The check, the cloud call and the write all happen within the turn, so two paths
 * that find the same device do not both register it.
 */
#include "agent/registration.h"

#include "agent/process_end.h"
#include "base/log.h"
#include "config/config_file.h"

namespace tavix::agent {

namespace {

// After a failed write the file is reloaded as it is, so that the record in
// memory and the file agree again.
void reloadAfterFailedWrite(AgentState& state, const config::UpdateStatus& stored)
{
    if (stored || stored.error().step != config::UpdateError::Step::kWrite)
        return;
    if (auto reloaded = state.config().reload(); !reloaded)
        exitOnLoadFailure(reloaded.error());
}

}  // namespace

base::Result<Registration> registerOnce(AgentState& state, const peripheral::Peripheral& record)
{
    // The value returned when the turn finds the identifier already stored and leaves early.
    base::Result<Registration> outcome = Registration::kStoredAlready;
    state.registrationTurns().inTurn(record.storedIdentifier(), [&] {
        // Read inside the turn, so that it includes what the previous holder of the turn stored.
        const auto config = state.currentConfig();
        if (record.IsRegistered(*config))
            return;
        auto registered = record.RegisterDevice(state.tools(), *config);
        // Recorded before the branch, so that a success also replaces an older failure in the
        // facts.
        state.facts().registered("peripheral " + record.GetVidPid(),
                                 registered ? std::string() : registered.error().text());
        if (!registered) {
            base::log::failuref("Registering peripheral %s with the cloud failed: %s", record.GetVidPid().c_str(),
                                registered.error().text().c_str());
            outcome = base::fail(registered.error());
            return;
        }
        base::log::printf("Registered peripheral %s with the cloud", record.GetVidPid().c_str());
        auto stored = record.AddPeripheralToConfig(state.config());
        // A failed reload ends the process here; a failed write passes through to the next call,
        // which reloads the file.
        exitOnReloadFailure(stored);
        reloadAfterFailedWrite(state, stored);
        outcome = Registration::kRegistered;
    });
    return outcome;
}

}  // namespace tavix::agent
