#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "agent/agent_state.h"
#include "base/tasks.h"
#include "broker/connection.h"
#include "config/config_file.h"
#include "config/config_store.h"
#include "support/broker_vhost.h"
#include "support/scratch_dir.h"
#include "support/stand_in_cloud.h"

namespace tavix::test {

// Makes `dir` the home of a box that has not registered yet: an .env naming
// the stand-in cloud (which hands out `vhost` on activation) and a fresh
// tavix.conf, loaded into `store`.
inline void setUpFreshBox(const ScratchDir& dir, StandInCloud& cloud, const BrokerVhost& vhost,
                          config::ConfigStore& store)
{
    cloud.setBrokerUrl(vhost.url());
    dir.write(".env", "TAVIX_CORE_API_URL=" + cloud.url() + "\n");
    ASSERT_TRUE(config::CreateConfig(dir.path()));
    ASSERT_TRUE(store.reload());
}

// Closes the box's connection, if it has one, and waits for every broker task
// (the box's queue servers among them) to end, which the program's own close
// brings about within a recovery delay or two.
inline void closeBox(agent::AgentState& state)
{
    using namespace std::chrono_literals;
    if (auto conn = state.conn())
        (void)conn->Close();
    EXPECT_TRUE(base::waitForTasks(30s));
}

}  // namespace tavix::test
