#include "agent/supervisor.h"


#include "agent/box_diagnostics.h"
#include "agent/box_queue.h"
#include "agent/broker_options.h"
#include "agent/process_end.h"
#include "base/log.h"
#include "base/tasks.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "cloud/operations.h"
#include "config/config_file.h"

namespace tavix::agent {

Supervisor::Supervisor(AgentState& state, SupervisorHooks hooks) : state_(state), hooks_(std::move(hooks)) {}

void Supervisor::run()
{
    for (;;) {
        checkState();
        state_.awaitNextPass(kPause);
    }
}

void Supervisor::checkState()
{
    if (hooks_.inventoryPass)
        hooks_.inventoryPass();

    if (!isOnline())
        exitOnCloudUnreachable();

    if (state_.currentConfig()->Identifier.empty()) {
        if (auto activated = activateTavix(); !activated) {
            base::log::failure(activated.error().text());
            return;
        }
    }
    if (state_.currentConfig()->ConnectionString.empty()) {
        if (auto connected = awaitConnection(); !connected) {
            logFailure(connected.error());
            return;
        }
    }
    if (state_.currentConfig()->Token.empty()) {
        if (auto authorised = fetchToken(); !authorised) {
            logFailure(authorised.error());
            return;
        }
    }
    if (!state_.conn()) {
        if (auto dialled = connectMessageQueue(); !dialled) {
            base::log::failure(dialled.error().text());
            return;
        }
    }
    // A box found served is not asked again in the same breath: at rest that
    // second passive declaration, a millisecond after the first, doubled
    // the checks an idle box costs its broker.
    bool served = isTavixConnected();
    if (!served) {
        addTavix();
        // The new server subscribes on a task of its own: give it a moment,
        // so that this cycle's attachment pass already serves the present
        // peripherals instead of the next one, 15 s later.
        (void)state_.conn()->awaitSubscribed(boxQueueName(state_.currentConfig()->TavixId), kSubscriptionWait);
        served = isTavixConnected();
    }
    if (served && hooks_.attachmentPass)
        hooks_.attachmentPass();
}

void Supervisor::logFailure(const base::Error& error)
{
    // A value the configuration writer refused was logged there, once per
    // value; the cycle asks the cloud again every pass without repeating it.
    if (error.refusedByWriter())
        return;
    // Waiting for the operator's activation is no failure.
    if (error.text() == cloud::kNoConnectionString)
        base::log::line(error.text());
    else
        base::log::failure(error.text());
}

bool Supervisor::isOnline()
{
    const bool online = cloud::CanPhoneHome(*state_.currentConfig(), state_.cloudOptions());
    state_.facts().healthChecked(online);
    return online;
}

base::Status Supervisor::writeBack(const std::function<void(config::Config&)>& change)
{
    auto updated = state_.config().update(change);
    if (updated)
        return {};
    exitOnReloadFailure(updated);
    return base::fail(updated.error().error);
}

base::Result<std::string> Supervisor::activateTavix()
{
    auto registered = cloud::RegisterTavix(*state_.currentConfig(), state_.cloudOptions());
    state_.facts().registered("box", registered ? std::string() : registered.error().text());
    if (!registered)
        return base::fail(registered.error());
    if (registered->ActivationCode.empty())
        return base::fail("unable to fetch new auth token");

    // A failed write is not reported here: the identifier stays empty and
    // the next cycle registers again.
    (void)writeBack([&](config::Config& next) {
        next.Identifier = registered->DeviceIdentifier;
        next.ActivationCode = registered->ActivationCode;
        next.TavixId = registered->TavixId;
        next.ConnectionString.clear();
    });
    return registered->ActivationCode;
}

base::Status Supervisor::awaitConnection()
{
    if (hooks_.canPrintActivationCode && hooks_.printActivationCode && !state_.activationCodePrinted.load() &&
        hooks_.canPrintActivationCode()) {
        // Marked before the job, whatever becomes of it: the receipt is
        // printed once, and again only after a printer has been removed. A
        // removal that arrives while the job is under way (printing waits for
        // the spooler's verdict) thus re-arms it for the next cycle instead of
        // being overwritten when the job ends.
        state_.activationCodePrinted.store(true);
        hooks_.printActivationCode(state_.currentConfig()->ActivationCode);
    }

    auto connectionString = cloud::PollingConnectionString(*state_.currentConfig(), state_.cloudOptions());
    if (!connectionString)
        return base::fail(connectionString.error());
    return writeBack([&](config::Config& next) { next.ConnectionString = *connectionString; });
}

base::Status Supervisor::fetchToken()
{
    // Without an answer that decodes the box cannot go on.
    auto token = cloud::TavixToken(*state_.currentConfig(), state_.cloudOptions());
    if (!token)
        exitOnFatalError(token.error().text());
    return writeBack([&](config::Config& next) { next.Token = *token; });
}

base::Status Supervisor::connectMessageQueue()
{
    // The CA file for "amqps" and the queue type: read afresh at each dial,
    // like the connection string.
    auto connection =
        broker::Dial(state_.currentConfig()->ConnectionString, brokerOptions(state_.config().environment()));
    if (!connection) {
        base::log::failuref("%s: %s", "Failed to connect to message queue", connection.error().text().c_str());
        return base::fail(connection.error());
    }
    state_.setConn(std::move(*connection));
    return {};
}

bool Supervisor::isTavixConnected()
{
    return IsConnectedToMessageQueue(*state_.conn(), boxQueueName(state_.currentConfig()->TavixId));
}

void Supervisor::addTavix()
{
    // A task of its own, like the broker's tasks: it lives while the queue is
    // served, which is for the life of the process.
    base::startTask([conn = state_.conn(), name = boxQueueName(state_.currentConfig()->TavixId),
                     handler = boxRequestHandler(state_)] { broker::Serve(conn, name, handler); });
}

}  // namespace tavix::agent
