/*
 * Turns the environment's broker settings into connection options, with unset variables read as
 * empty text.
 */
#include "agent/broker_options.h"

#include <string>

#include "base/log.h"
#include "broker/queue_type.h"

namespace tavix::agent {

broker::ConnectionOptions brokerOptions(const config::Environment& environment)
{
    broker::ConnectionOptions options;
    options.caFile = environment.get(broker::kBrokerCaFileVariable).value_or("");
    const std::string type = environment.get(broker::kBrokerQueueTypeVariable).value_or("");
    // On a parse error `queueType` is left untouched, so the default of ConnectionOptions applies
    // and dialling goes on.
    if (base::Result<broker::QueueType> parsed = broker::parseQueueType(type))
        options.queueType = *parsed;
    else
        base::log::failure(parsed.error().text() + ": queues are declared classic");
    return options;
}

}  // namespace tavix::agent
