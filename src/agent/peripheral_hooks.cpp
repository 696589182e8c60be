/*
 * Binds the supervisor's slots to one AgentState, captured by reference: the state must outlive
 * the hooks.
 */
#include "agent/peripheral_hooks.h"

#include "agent/attachment.h"
#include "agent/inventory.h"

namespace tavix::agent {

SupervisorHooks peripheralHooks(AgentState& state)
{
    SupervisorHooks hooks;
    hooks.inventoryPass = [&state] { inventoryPass(state); };
    // `lineprint` is read anew at each call, so a printer plugged in after the hooks were made is
    // used.
    hooks.canPrintActivationCode = [&state] { return state.lineprint().CanPrint; };
    hooks.printActivationCode = [&state](const std::string& code) {
        state.lineprint().PrintActivationCode(state.tools(), code);
    };
    hooks.attachmentPass = [&state] { addRegisteredPeripherals(state); };
    return hooks;
}

}  // namespace tavix::agent
