#include "vantrel/semaphore.h"
#include "vantrel/thread.h"

#include "threading_support.h"

#include <gtest/gtest.h>

namespace threading_test {
namespace {

using Vantrel::Semaphore;
using Vantrel::Thread;

// Long enough that only cancellation ends these waits before a check gives up.
constexpr Duration UNTIL_CANCELLED = 3 * PATIENCE;

// A thread cancelled while it waits in operator--() leaves the semaphore
// usable (the mutex unlocked, no unit taken), leaves the registry and deletes
// its object.
TEST(ThreadCancel, WaiterInSemaphoreLeavesSemaphoreUsable) {
    Semaphore semaphore;
    ASSERT_EQ(semaphore -= 1, -1);  // taken
    Tally waiting;
    Tally destroyed;
    pid_t waiterTask = 0;
    ScriptedThread* const waiter = startScripted(
        [&](ScriptedThread&) {
            waiterTask = currentTaskId();
            waiting.note();
            --semaphore;
            ADD_FAILURE() << "took a taken semaphore";
        },
        [&] { destroyed.note(); });
    ASSERT_TRUE(waiting.await());
    ASSERT_TRUE(awaitAsleep(waiterTask));

    waiter->cancel();
    ASSERT_TRUE(destroyed.await());
    EXPECT_TRUE(returnsWithin(Thread::joinAll));
    EXPECT_EQ(Thread::activeCount(), 0);

    EXPECT_EQ(++semaphore, 0);
    EXPECT_TRUE(returnsWithin([&] { EXPECT_EQ(--semaphore, -1); }));
}

// Cancelled before it registers, or in run(): either way the object is
// deleted and nothing is left for joinAll() to wait for.
TEST(ThreadCancel, RightAfterStartStillCleansUp) {
    constexpr int ROUNDS = 50;
    Tally destroyed;
    for (int round = 0; round < ROUNDS; ++round) {
        Tally never;
        startScripted([&](ScriptedThread&) { never.await(1, UNTIL_CANCELLED); },
                      [&] { destroyed.note(); })
            ->cancel();
        ASSERT_TRUE(destroyed.await(round + 1)) << "round " << round;
    }
    EXPECT_TRUE(returnsWithin(Thread::joinAll));
    EXPECT_EQ(Thread::activeCount(), 0);
}

// kill() unregisters the thread at once and ends only that thread (the test
// process lives on), which deletes its own object on the way out.
TEST(ThreadCancel, KillEndsOnlyThatThread) {
    Tally running;
    Tally destroyed;
    Tally never;
    ScriptedThread* const victim = startScripted(
        [&](ScriptedThread&) {
            running.note();
            never.await(1, UNTIL_CANCELLED);
        },
        [&] { destroyed.note(); });
    ASSERT_TRUE(running.await());
    ASSERT_TRUE(victim->isAlive());

    victim->kill();
    EXPECT_EQ(Thread::activeCount(), 0);
    // Unregistered already, yet joinAll() waits until the thread has ended.
    ASSERT_TRUE(returnsWithin(Thread::joinAll));
    EXPECT_EQ(destroyed.count(), 1);
}

}  // namespace
}  // namespace threading_test
