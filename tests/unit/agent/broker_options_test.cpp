/*
 * Builds a config::Environment from a map, hands it to brokerOptions and compares the resulting
 * connection options and the lines logged on the way. The settings read from variables are covered
 * by one table; the timings, which must not depend on those variables, have a test of their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/broker_options.h"
#include "support/log_capture.h"

namespace tavix::agent {
namespace {

struct SettingCase {
    const char* name;
    std::map<std::string, std::string> variables;
    broker::QueueType type;
    std::string caFile;
    // Compared whole and in order, so an empty list demands that nothing was logged.
    std::vector<std::string> logged;
};

TEST(BrokerOptions, QueueTypeAndCaFileComeFromTheEnvironment)
{
    const SettingCase cases[] = {
        {"nothing set: classic, system trust store", {}, broker::QueueType::kClassic, "", {}},
        {"empty values count as unset",
         {{"TAVIX_BROKER_QUEUE_TYPE", ""}, {"TAVIX_BROKER_CA_FILE", ""}},
         broker::QueueType::kClassic,
         "",
         {}},
        {"quorum", {{"TAVIX_BROKER_QUEUE_TYPE", "quorum"}}, broker::QueueType::kQuorum, "", {}},
        {"classic asked for", {{"TAVIX_BROKER_QUEUE_TYPE", "classic"}}, broker::QueueType::kClassic, "", {}},
        {"CA file beside quorum",
         {{"TAVIX_BROKER_QUEUE_TYPE", "quorum"}, {"TAVIX_BROKER_CA_FILE", "/etc/tavix/broker-ca.pem"}},
         broker::QueueType::kQuorum,
         "/etc/tavix/broker-ca.pem",
         {}},
        {"unknown type: said, and classic used",
         {{"TAVIX_BROKER_QUEUE_TYPE", "quorom"}},
         broker::QueueType::kClassic,
         "",
         {"TAVIX_BROKER_QUEUE_TYPE=\"quorom\" is not a queue type (\"classic\" or \"quorum\"): queues are "
          "declared classic"}},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        config::Environment environment(c.variables);
        // In place before brokerOptions runs, since the complaint about an unknown type is logged
        // during that call, and made anew per case so that lines don't carry over.
        test::LogCapture log;
        // A bad type is no failure here: "quorom" still yields usable options, with kClassic and
        // one log line.
        broker::ConnectionOptions options = brokerOptions(environment);
        EXPECT_EQ(options.queueType, c.type);
        EXPECT_EQ(options.caFile, c.caFile);
        EXPECT_EQ(log.lines(), c.logged);
    }
}

TEST(BrokerOptions, TimingsStayTheAgentsOwn)
{
    // One variable is set on purpose, to show that it leaves pause and heartbeat alone.
    config::Environment environment(std::map<std::string, std::string>{{"TAVIX_BROKER_QUEUE_TYPE", "quorum"}});
    broker::ConnectionOptions options = brokerOptions(environment);
    EXPECT_EQ(options.pause, broker::delay);
    EXPECT_EQ(options.heartbeat, broker::kHeartbeat);
}

}  // namespace
}  // namespace tavix::agent
