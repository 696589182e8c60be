#include "agent/attachment.h"

#include <memory>
#include <set>

#include "agent/box_queue.h"
#include "agent/inventory.h"
#include "agent/process_end.h"
#include "agent/registration.h"
#include "base/log.h"
#include "base/tasks.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "cloud/operations.h"
#include "peripheral/action.h"

namespace tavix::agent {

void addRegisteredPeripherals(AgentState& state)
{
    // The entries held at the start of the pass; reloads during the pass do
    // not change what is walked.
    const auto config = state.currentConfig();
    const std::vector<std::string> registeredPeripherals = config->Peripherals;
    const peripheral::PeripheralTools& tools = state.tools();
    // An identifier stored twice (by an earlier version) is served once: the
    // consumer check below cannot tell, as the first one's server may not
    // have its consumer yet.
    std::set<std::string> seen;
    for (const std::string& entry : registeredPeripherals) {
        if (entry.size() < 8) {
            base::log::failure("skipping stored peripheral identifier shorter than 8 characters: " + entry);
            continue;
        }
        if (!seen.insert(entry).second)
            continue;
        peripheral::Peripheral record =
            createPeripheral(state.currentConfig()->TavixId, entry.substr(0, 4), entry.substr(4, 4));
        if (!isAllowedPeripheral(record))
            continue;
        if (record.IsHID(tools)) {
            if (auto typed = record.SetDeviceHID(tools); !typed) {
                base::log::failure(typed.error().text());
                return;
            }
        } else {
            record.SetDeviceLP();
        }
        if (!record.IsConnected(tools))
            continue;
        auto conn = state.conn();
        if (!conn || IsConnectedToMessageQueue(*conn, record.GetQueue()))
            continue;
        registeredPeripheral(state, std::move(record));
    }
}

void registeredPeripheral(AgentState& state, peripheral::Peripheral peripheral)
{
    const bool online = cloud::CanPhoneHome(*state.currentConfig(), state.cloudOptions());
    state.facts().healthChecked(online);
    if (!online) {
        base::log::failure("unable to connect to Orvel Core");
        return;
    }
    auto config = state.currentConfig();
    if (config->Identifier.empty() || config->ConnectionString.empty())
        return;
    auto conn = state.conn();
    if (!conn)
        return;

    // Registered and stored unless tavix.conf holds it (the inventory pass
    // may be at it: it takes its turn). A failed write is not reported: the
    // queue is served all the same.
    if (!registerOnce(state, peripheral))
        return;

    // The server task owns the record for the rest of its life.
    std::string queue = peripheral.GetQueue();
    auto record = std::make_shared<const peripheral::Peripheral>(std::move(peripheral));
    base::startTask([conn = std::move(conn), queue = std::move(queue), record = std::move(record),
                     carriedOut = state.carriedOutRequests(), tools = state.tools(), facts = state.sharedFacts()] {
        // Each reply is noted for the box's diagnostics.
        broker::Serve(
            conn, queue,
            [queue, facts, handler = peripheral::progressRequestHandler(record, tools)](
                const std::string& body, const broker::RequestProgress& progress) {
                broker::Reply reply = handler(body, progress);
                facts->answered(queue, reply.text);
                return reply;
            },
            carriedOut);
    });
}

}  // namespace tavix::agent
