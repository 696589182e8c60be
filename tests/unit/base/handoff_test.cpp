/*
 * Exercises a handover between threads without a buffer: put waits until a reader has the value or
 * the handoff is closed, and its result tells which; take waits for a value or for close. The
 * tests run one side in threads and the other in the test body, and join before reading what a
 * thread wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/handoff.h"

namespace tavix::base {
namespace {

TEST(HandoffTest, ValuesOfOneWriterArriveInOrder)
{
    Handoff<int> handoff;
    // Touched by the writer alone until the join, so it needs no lock.
    std::vector<bool> accepted;
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i)
            accepted.push_back(handoff.put(i));
    });
    std::vector<int> taken;
    for (int i = 0; i < 200; ++i) {
        auto value = handoff.take();
        ASSERT_TRUE(value.has_value());
        taken.push_back(*value);
    }
    writer.join();
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i)
        expected[i] = i;
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), true), 200);
}

TEST(HandoffTest, SeveralWritersAreServedOneAtATime)
{
    Handoff<std::string> handoff;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i)
                EXPECT_TRUE(handoff.put(std::to_string(w) + ":" + std::to_string(i)));
        });
    }
    std::vector<std::string> taken;
    // Four writers of 50 values make exactly 200 takes; fewer would leave a writer waiting in put
    // and the joins below would hang.
    for (int i = 0; i < 200; ++i)
        taken.push_back(handoff.take().value_or("lost"));
    for (auto& writer : writers)
        writer.join();
    // The order between writers is not fixed, so the values are sorted, which also puts duplicates
    // side by side. 200 entries with no duplicate and no "lost" mean that each value arrived once.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "a value arrived twice";
    EXPECT_EQ(std::count(taken.begin(), taken.end(), "lost"), 0);
    EXPECT_EQ(taken.size(), 200u);
}

TEST(HandoffTest, PutWaitsForAReaderAndFailsWhenClosedUntaken)
{
    // Nobody takes: put can only end through close, and then reports that
    // the value was not handed over. A put that returned at once would
    // report true.
    Handoff<int> handoff;
    // Starts as true, so that the false checked below must come from put.
    bool accepted = true;
    std::thread writer([&] { accepted = handoff.put(7); });
    // May run before the writer reaches put or while it waits there; the result must be the same.
    handoff.close();
    writer.join();
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(handoff.take().has_value()) << "a withdrawn value must not be delivered";
}

TEST(HandoffTest, CloseWakesAWaitingReader)
{
    Handoff<int> handoff;
    // Starts with a value, so that the empty result must come from take.
    std::optional<int> got = 1;
    std::thread reader([&] { got = handoff.take(); });
    handoff.close();
    reader.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(handoff.closed());
    // Once closed, put returns false at once, though no reader will come.
    EXPECT_FALSE(handoff.put(3));
}

TEST(HandoffTest, TakeForGivesUpWithoutAWriter)
{
    Handoff<int> handoff;
    EXPECT_FALSE(handoff.takeFor(std::chrono::milliseconds(1)).has_value());
    // A time-out and a close both give an empty result; closed() tells them apart.
    EXPECT_FALSE(handoff.closed());

    std::thread writer([&] { EXPECT_TRUE(handoff.put(5)); });
    std::optional<int> value;
    // The writer may not be running yet when a wait ends, so the wait is repeated; a time-out
    // leaves the handoff usable.
    while (!value)
        value = handoff.takeFor(std::chrono::milliseconds(50));
    writer.join();
    EXPECT_EQ(*value, 5);
}

TEST(HandoffTest, MoveOnlyValuesPass)
{
    // unique_ptr can't be copied, so this compiles only if put and take move the value all the way
    // through.
    Handoff<std::unique_ptr<int>> handoff;
    std::thread writer([&] { EXPECT_TRUE(handoff.put(std::make_unique<int>(42))); });
    auto value = handoff.take();
    writer.join();
    ASSERT_TRUE(value.has_value());
    ASSERT_NE(*value, nullptr);
    EXPECT_EQ(**value, 42);
}

}  // namespace
}  // namespace tavix::base
