#include <string>
#include <vector>

#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/queue_type.h"
#include "config/environment.h"
#include "doctor/checks.h"

// Whether the box's queues on the broker have the type the agent declares
// them with: a queue that exists with the other type is refused to the agent
// (PRECONDITION_FAILED) and stays unserved.
namespace tavix::doctor {
namespace {

// The box's own queue and those of its stored peripherals, named as the
// agent names them.
std::vector<std::string> boxQueues(const config::Config& config)
{
    const std::string id = std::to_string(config.TavixId);
    std::vector<std::string> queues{id + "-main"};
    for (const std::string& entry : config.Peripherals)
        if (entry.size() >= 8)
            queues.push_back(id + "-" + entry.substr(0, 4) + "-" + entry.substr(4, 4));
    return queues;
}

// The type the broker reports for the existing queue in its refusal
// ("... received 'quorum' but current is 'classic'"); empty when the text
// does not say.
std::string currentType(const std::string& refusal)
{
    const std::string marker = "but current is '";
    const std::size_t start = refusal.find(marker);
    if (start == std::string::npos)
        return {};
    const std::size_t from = start + marker.size();
    const std::size_t end = refusal.find('\'', from);
    return end == std::string::npos ? std::string() : refusal.substr(from, end - from);
}

enum class QueueState { kMissing, kAgrees, kRefused, kUnknown };

struct Inspection {
    QueueState state = QueueState::kUnknown;
    base::Error refusal;
    std::uint32_t consumers = 0;
};

// A passive declaration tells whether the queue exists; only then is it
// declared as the agent declares it, which for an existing queue creates and
// changes nothing and is refused when its type differs. (A queue deleted
// between the two steps would be created, as the agent itself would create
// it.) Each step on a channel of its own, as a refusal closes the channel.
Inspection inspect(broker::Connection& connection, const std::string& queue, broker::QueueType type)
{
    auto passive = connection.Channel();
    if (!passive)
        return {QueueState::kUnknown, passive.error()};
    auto exists = (*passive)->queueDeclarePassive(queue);
    (void)(*passive)->Close();
    if (!exists)
        return {QueueState::kMissing, {}, 0};
    const std::uint32_t consumers = exists->consumerCount;

    auto channel = connection.Channel();
    if (!channel)
        return {QueueState::kUnknown, channel.error(), consumers};
    const broker::Table args{{"x-queue-type", std::string(broker::queueTypeName(type))}};
    auto declared = (*channel)->queueDeclare(queue, broker::QueueFlag::kDurable, args);
    (void)(*channel)->Close();
    if (declared)
        return {QueueState::kAgrees, {}, consumers};
    return {QueueState::kRefused, declared.error(), consumers};
}

}  // namespace

std::map<std::string, bool> checkQueueTypes(Report& report, broker::Connection& connection,
                                            const config::Config& config)
{
    std::map<std::string, bool> served;
    const std::string setting = config::processEnvironment().get(broker::kBrokerQueueTypeVariable).value_or("");
    base::Result<broker::QueueType> parsed = broker::parseQueueType(setting);
    if (!parsed) {
        report.problem("broker queue type", parsed.error().text(),
                       "set TAVIX_BROKER_QUEUE_TYPE in .env to classic (the default) or quorum; until then "
                       "the agent declares classic queues");
        return served;
    }
    const broker::QueueType type = *parsed;
    const std::string wanted(broker::queueTypeName(type));

    int agreeing = 0;
    bool fine = true;
    for (const std::string& queue : boxQueues(config)) {
        Inspection found = inspect(connection, queue, type);
        if (found.state != QueueState::kUnknown)
            served[queue] = found.consumers > 0;
        switch (found.state) {
        case QueueState::kMissing:
            break;  // the agent declares it when it serves it
        case QueueState::kAgrees:
            ++agreeing;
            break;
        case QueueState::kRefused:
            fine = false;
            if (broker::isQueueTypeMismatch(found.refusal)) {
                std::string current = currentType(found.refusal.text());
                const std::string other = current.empty() ? "another type" : "a " + current + " queue";
                report.problem(
                    "broker queue " + queue,
                    "is " + other + "; TAVIX_BROKER_QUEUE_TYPE asks for " + wanted + ", so the agent cannot serve it",
                    "either set TAVIX_BROKER_QUEUE_TYPE" + (current.empty() ? std::string(" back") : "=" + current) +
                        " in .env and restart tavix, or move the queue to " + wanted +
                        ": stop sending to it, let the box answer what waits in it, delete it on "
                        "the broker (rabbitmqctl delete_queue " +
                        queue + " -p VHOST); the box declares it anew as " + wanted + " within a cycle");
            } else {
                report.problem("broker queue " + queue, "refused as the agent declares it: " + found.refusal.text(),
                               "delete the queue on the broker (requests waiting in it are lost); the box "
                               "declares it anew within a cycle");
            }
            break;
        case QueueState::kUnknown:
            fine = false;
            report.problem("broker queue " + queue, "could not be checked: " + found.refusal.text(),
                           "run tavix-doctor again; if it persists, check the broker's log");
            break;
        }
    }
    if (fine)
        report.ok("broker queue type", wanted + (setting.empty() ? " (the default)" : " (TAVIX_BROKER_QUEUE_TYPE)") +
                                           "; " + std::to_string(agreeing) + " of the box's queues exist" +
                                           (agreeing > 0 ? ", all " + wanted : std::string()));
    return served;
}

}  // namespace tavix::doctor
