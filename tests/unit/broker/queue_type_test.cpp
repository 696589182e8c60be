#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "broker/internal/amqp_error.h"
#include "broker/queue_type.h"

namespace tavix::broker {
namespace {

using internal::exceptionError;
using internal::notOpenError;

struct ParseCase {
    const char* name;
    std::string value;
    std::optional<QueueType> expected;  // nothing: refused
};

TEST(QueueType, SettingTakesRabbitMqsOwnNamesOnly)
{
    const ParseCase cases[] = {
        {"unset or empty is the default", "", QueueType::kClassic},
        {"classic", "classic", QueueType::kClassic},
        {"quorum", "quorum", QueueType::kQuorum},
        {"capitals are another name", "Quorum", std::nullopt},
        {"blanks are not trimmed", "quorum ", std::nullopt},
        {"a typo", "quorom", std::nullopt},
        {"streams are no work queue", "stream", std::nullopt},
        {"nor RabbitMQ 3.x's mirroring", "mirrored", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        base::Result<QueueType> parsed = parseQueueType(c.value);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed)
            EXPECT_EQ(*parsed, *c.expected);
        else
            EXPECT_EQ(parsed.error().text(),
                      "TAVIX_BROKER_QUEUE_TYPE=\"" + c.value + "\" is not a queue type (\"classic\" or \"quorum\")");
    }
}

TEST(QueueType, NamesAreTheDeclarationsArgumentValues)
{
    EXPECT_EQ(queueTypeName(QueueType::kClassic), "classic");
    EXPECT_EQ(queueTypeName(QueueType::kQuorum), "quorum");
    for (QueueType type : {QueueType::kClassic, QueueType::kQuorum})
        EXPECT_EQ(parseQueueType(queueTypeName(type)), type);
}

struct RefusalCase {
    const char* name;
    base::Error error;
    bool mismatch;
};

TEST(QueueType, OnlyAnInequivalentQueueTypeCountsAsMismatch)
{
    const RefusalCase cases[] = {
        {"classic queue, quorum asked (RabbitMQ 3.10's text)",
         exceptionError(406, "PRECONDITION_FAILED - inequivalent arg 'x-queue-type' for queue '17-main' in vhost "
                             "'/': received 'quorum' but current is 'classic'"),
         true},
        {"durability differs",
         exceptionError(406, "PRECONDITION_FAILED - inequivalent arg 'durable' for queue '17-main' in vhost '/': "
                             "received 'true' but current is 'false'"),
         false},
        {"another precondition",
         exceptionError(406, "PRECONDITION_FAILED - invalid arg 'x-queue-type' for queue '17-main'"), false},
        {"the argument named, another reply code",
         exceptionError(403, "ACCESS_REFUSED - 'x-queue-type' of queue '17-main'"), false},
        {"the channel closed meanwhile", notOpenError(), false},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isQueueTypeMismatch(c.error), c.mismatch);
    }
}

}  // namespace
}  // namespace tavix::broker
