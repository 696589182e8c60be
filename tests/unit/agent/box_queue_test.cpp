/*
 * Pins the exact replies Action gives and the queue name made from an id, which keeps the minus
 * sign of a negative one.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/box_queue.h"
#include "base/version.h"

namespace tavix::agent {
namespace {

TEST(BoxQueue, VersionReplyCarriesTheBuildsVersion)
{
    const broker::Reply reply = Action("version");
    EXPECT_EQ(reply.text, "v" + std::string(base::kVersion) + "\n");
    EXPECT_FALSE(reply.error.has_value());
}

TEST(BoxQueue, AnythingElseIsAnUnknownAction)
{
    for (const char* body : {"Version", "version\n", " version", "", "open"}) {
        const broker::Reply reply = Action(body);
        EXPECT_EQ(reply.text, "unknown action") << body;
        // An unknown action is answered through the text alone; the error field stays empty.
        EXPECT_FALSE(reply.error.has_value());
    }
}

TEST(BoxQueue, QueueNameIsTheIdWithMain)
{
    EXPECT_EQ(boxQueueName(42), "42-main");
    EXPECT_EQ(boxQueueName(-7), "-7-main");
}

}  // namespace
}  // namespace tavix::agent
