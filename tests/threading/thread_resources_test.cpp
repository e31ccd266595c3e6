#include "vantrel/thread.h"

#include "threading_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace threading_test {
namespace {

using Vantrel::Thread;

// Small stacks, as an application sets them to run thousands of threads in a
// 32-bit address space.
constexpr std::size_t SMALL_STACK = 256 * 1024;

// Starts short threads one after another, none joined, and returns the most
// kernel tasks seen meanwhile.
int runShortThreadsInTurn(int threads) {
    constexpr int SAMPLE_EVERY = 100;
    Tally destroyed;
    int mostTasks = taskCount();
    for (int started = 1; started <= threads; ++started) {
        startScripted([](ScriptedThread&) {}, [&] { destroyed.note(); });
        if (!destroyed.await(started)) {
            ADD_FAILURE() << "thread " << started << " did not end";
            break;
        }
        if (started % SAMPLE_EVERY == 0) {
            mostTasks = std::max(mostTasks, taskCount());
        }
    }
    EXPECT_TRUE(returnsWithin(Thread::joinAll));
    return mostTasks;
}

// Nothing joins a finished thread here, as nothing joins the service threads
// of a server: each must free its stack itself. Unreclaimed, their stacks would
// take about 10 GiB of address space (a 32-bit process cannot even start them
// all), and the task count would grow if the threads lingered.
// The C library keeps a bounded cache of stacks and up to 8 memory arenas per
// processor (64 MiB each), so the address space may still grow somewhat; far
// less than by a quarter of the stacks.
TEST(ThreadResources, ManyFinishedThreadsLeaveNothingBehind) {
    constexpr int THREADS = 20000;
    constexpr int LINGERING = 100;  // still on their way out on a busy machine
    constexpr std::int64_t ADDRESS_SPACE_SLACK_KIB = std::int64_t{THREADS} * SMALL_STACK / 4 / 1024;
    const StackSizeSetting small(SMALL_STACK);
    const int tasksBefore = taskCount();
    const std::int64_t addressSpaceBefore = addressSpaceKiB();

    const int mostTasks = runShortThreadsInTurn(THREADS);

    EXPECT_LE(mostTasks, tasksBefore + LINGERING);
    EXPECT_LE(addressSpaceKiB() - addressSpaceBefore, ADDRESS_SPACE_SLACK_KIB);
}

// A 32-bit process must hold 2000 threads at once, as a busy server does, once
// it asks for small stacks; the platform's default stacks would exhaust its
// address space at about 500.
TEST(ThreadResources, TwoThousandThreadsRunAtOnce) {
    constexpr int THREADS = 2000;
    const StackSizeSetting small(SMALL_STACK);
    Tally running;
    Tally release;
    for (int started = 0; started < THREADS; ++started) {
        startScripted([&](ScriptedThread&) {
            running.note();
            release.await();
        });
    }
    EXPECT_TRUE(running.await(THREADS));
    EXPECT_EQ(Thread::activeCount(), THREADS);
    release.note();
    EXPECT_TRUE(returnsWithin(Thread::joinAll));
}

// A claim taken while the object exists waits for that thread only, although
// the object deletes itself and a new thread starts at once. Were the ended
// thread not kept joinable for the claim, the platform would very often hand
// its stack, and so its identifier, to the new one.
TEST(ThreadResources, ClaimWaitsForItsOwnThreadNotItsSuccessor) {
    constexpr int ROUNDS = 100;
    for (int round = 0; round < ROUNDS; ++round) {
        Tally stopRequested;
        Tally destroyed;
        ScriptedThread* const worker = startScripted(
            [&](ScriptedThread&) { stopRequested.await(); }, [&] { destroyed.note(); });
        Thread::JoinClaim end = worker->claimJoin();
        stopRequested.note();  // from here the worker may be gone
        ASSERT_TRUE(destroyed.await());

        Tally successorRelease;
        startScripted([&](ScriptedThread&) { successorRelease.await(); });
        EXPECT_TRUE(returnsWithin([&] { end.wait(); })) << "round " << round;
        successorRelease.note();
        ASSERT_TRUE(returnsWithin(Thread::joinAll));
    }
}

// Threads that touch a static object and are detached; joinAll() waits for all
// of them, so none can still use the object when statics are destroyed at
// exit (which AddressSanitizer and ThreadSanitizer would report).
std::mutex visitsLock;
std::set<int> visits;

TEST(ThreadResources, JoinAllWaitsForDetachedThreadsTouchingAStatic) {
    constexpr int THREADS = 200;
    Tally release;
    for (int index = 0; index < THREADS; ++index) {
        startScripted([&release, index](ScriptedThread&) {
            release.await();
            const std::lock_guard<std::mutex> guard(visitsLock);
            visits.insert(index);
        })->detach();
    }
    release.note();
    ASSERT_TRUE(returnsWithin(Thread::joinAll));
    EXPECT_EQ(Thread::activeCount(), 0);
    const std::lock_guard<std::mutex> guard(visitsLock);
    EXPECT_EQ(visits.size(), static_cast<std::size_t>(THREADS));
}

}  // namespace
}  // namespace threading_test
