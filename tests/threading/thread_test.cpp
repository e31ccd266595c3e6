#include "vantrel/thread.h"
#include "vantrel/exception.h"

#include "threading_support.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace threading_test {
namespace {

using Vantrel::Thread;

static_assert(std::is_abstract_v<Thread>);
static_assert(std::has_virtual_destructor_v<Thread>);
static_assert(!std::is_copy_constructible_v<Thread> && !std::is_copy_assignable_v<Thread>);

TEST(Thread, RegistryFollowsOneThreadThroughItsLife) {
    Tally proceed;
    Tally destroyed;
    bool aliveInside = false;
    int countedInside = 0;
    pthread_t ranOn{};
    pthread_t destroyedOn{};
    auto owned = std::make_unique<ScriptedThread>(
        [&](ScriptedThread& self) {
            aliveInside = self.isAlive();
            countedInside = Thread::activeCount();
            ranOn = pthread_self();
            proceed.await();
        },
        [&] {
            destroyedOn = pthread_self();
            destroyed.note();
        });
    EXPECT_EQ(owned->getID(), pthread_t{});
    EXPECT_FALSE(owned->isAlive());
    EXPECT_EQ(Thread::activeCount(), 0);

    owned->start();
    ScriptedThread* const thread = owned.release();  // its thread's from now on
    const pthread_t id = thread->getID();            // still there: run() waits for proceed
    EXPECT_NE(id, pthread_t{});

    proceed.note();
    ASSERT_TRUE(destroyed.await());
    EXPECT_TRUE(aliveInside);
    EXPECT_EQ(countedInside, 1);
    EXPECT_TRUE(pthread_equal(ranOn, id));
    EXPECT_TRUE(pthread_equal(destroyedOn, id));  // the destructor ran on the thread
    ASSERT_TRUE(returnsWithin(Thread::joinAll));
    EXPECT_EQ(Thread::activeCount(), 0);
}

TEST(Thread, JoinAllWithNoThreadReturnsAtOnce) { EXPECT_TRUE(returnsWithin(Thread::joinAll)); }

TEST(Thread, JoinAllWaitsUntilEveryThreadHasEnded) {
    constexpr int THREADS = 3;
    Tally began;
    Tally release;
    Tally destroyed;
    for (int i = 0; i < THREADS; ++i) {
        startScripted(
            [&](ScriptedThread&) {
                began.note();
                release.await();
            },
            [&] { destroyed.note(); });
    }
    ASSERT_TRUE(began.await(THREADS));
    EXPECT_EQ(Thread::activeCount(), THREADS);

    Pending joining(Thread::joinAll);
    EXPECT_FALSE(joining.returnedWithin(GRACE));
    release.note();
    ASSERT_TRUE(joining.returnedWithin(PATIENCE));
    EXPECT_EQ(destroyed.count(), THREADS);
    EXPECT_EQ(Thread::activeCount(), 0);
}

// Holds a thread at its very last step, after its start routine has returned,
// when the platform destroys its thread_local objects.
struct FinalHold {
    Tally* gate = nullptr;
    Tally* passed = nullptr;
    ~FinalHold() {
        if (gate != nullptr) {
            gate->await();
            passed->note();
        }
    }
};
thread_local FinalHold finalHold;

// joinAll() waits for the smallest registered identifier as join() does: until
// that thread is gone entirely. Here the other thread ends first and the
// registry empties while the smallest one is still held at its last step.
TEST(Thread, JoinAllWaitsFirstForTheSmallestIdentifierUntilItIsGone) {
    struct Worker {
        Tally release;
        Tally finalGate;
        Tally finalPassed;
        Tally destroyed;
        pthread_t id{};
    };
    Worker workers[2];
    Tally began;
    for (Worker& worker : workers) {
        ScriptedThread* const thread = startScripted(
            [&](ScriptedThread&) {
                finalHold.gate = &worker.finalGate;
                finalHold.passed = &worker.finalPassed;
                began.note();
                worker.release.await();
            },
            [&] { worker.destroyed.note(); });
        worker.id = thread->getID();
    }
    ASSERT_TRUE(began.await(2));
    Worker& smallest = workers[0].id < workers[1].id ? workers[0] : workers[1];
    Worker& largest = &smallest == &workers[0] ? workers[1] : workers[0];

    Pending joining(Thread::joinAll);
    ASSERT_TRUE(awaitAsleep(joining.taskId()));  // has picked its first thread

    smallest.release.note();
    ASSERT_TRUE(smallest.destroyed.await());  // unregistered, held at its last step
    largest.finalGate.note();
    largest.release.note();
    ASSERT_TRUE(largest.destroyed.await());
    EXPECT_EQ(Thread::activeCount(), 0);
    EXPECT_FALSE(joining.returnedWithin(GRACE));

    smallest.finalGate.note();
    EXPECT_TRUE(joining.returnedWithin(PATIENCE));
    EXPECT_TRUE(largest.finalPassed.await());  // nothing joins it: let it leave the workers
}

TEST(Thread, JoinAllWaitsForADetachedThread) {
    Tally release;
    Tally destroyed;
    startScripted([&](ScriptedThread&) { release.await(); }, [&] { destroyed.note(); })->detach();

    Pending joining(Thread::joinAll);
    EXPECT_FALSE(joining.returnedWithin(GRACE));
    release.note();
    ASSERT_TRUE(joining.returnedWithin(PATIENCE));
    EXPECT_EQ(destroyed.count(), 1);
}

// join() and stop() return once the thread has finished, its object deleted.
TEST(Thread, JoinAndStopWaitForTheEnd) {
    const std::pair<const char*, std::function<void(Thread&)>> waits[] = {
        {"join", [](Thread& thread) { thread.join(); }},
        {"stop", [](Thread& thread) { thread.stop(); }},
    };
    for (const auto& [name, wait] : waits) {
        SCOPED_TRACE(name);
        Tally release;
        Tally destroyed;
        ScriptedThread* const thread =
            startScripted([&](ScriptedThread&) { release.await(); }, [&] { destroyed.note(); });
        Pending waiting([&, &wait = wait] { wait(*thread); });
        // Blocked in the wait, so it has read the object, which may go from now on.
        ASSERT_TRUE(awaitAsleep(waiting.taskId()));
        EXPECT_FALSE(waiting.returnedWithin(GRACE));

        release.note();
        ASSERT_TRUE(waiting.returnedWithin(PATIENCE));
        EXPECT_EQ(destroyed.count(), 1);
    }
    EXPECT_EQ(Thread::activeCount(), 0);
}

// A thread cannot outlive itself, so waiting for itself returns at once.
TEST(Thread, WaitingForItselfReturnsAtOnce) {
    Tally destroyed;
    startScripted(
        [](ScriptedThread& self) {
            self.join();
            self.stop();
        },
        [&] { destroyed.note(); });
    EXPECT_TRUE(destroyed.await());
    EXPECT_TRUE(returnsWithin(Thread::joinAll));
}

// joinAll() on a thread started here would wait for itself: it says so at once
// (also while other threads run) instead of spinning at full speed.
TEST(Thread, JoinAllFromAStartedThreadThrowsAtOnce) {
    struct Outcome {
        Tally destroyed;
        std::string method;
        int code = 0;
    };
    // Shared, so that a thread still spinning after a failed check finds it.
    const auto outcome = std::make_shared<Outcome>();
    Tally release;
    startScripted([&](ScriptedThread&) { release.await(); });  // another running thread
    startScripted(
        [outcome](ScriptedThread&) {
            try {
                Thread::joinAll();
            } catch (const Vantrel::Exception& e) {
                outcome->method = e.getMethod();
                outcome->code = e.getCode();
            }
        },
        [outcome] { outcome->destroyed.note(); });
    ASSERT_TRUE(outcome->destroyed.await());
    EXPECT_EQ(outcome->method, "Thread::joinAll()");
    EXPECT_EQ(outcome->code, EDEADLK);
    release.note();
    EXPECT_TRUE(returnsWithin(Thread::joinAll));
}

// Of several start() calls racing on one object, exactly one starts it; the
// others throw as a second start() does. Were two to pass, run() would run
// twice and the object be deleted twice.
TEST(Thread, RacingStartsStartExactlyOnce) {
    constexpr int ROUNDS = 300;
    constexpr int STARTERS = 2;
    const auto deadline = std::chrono::steady_clock::now() + 4 * PATIENCE;
    std::atomic<int> runs{0};
    int round = 0;
    for (; round < ROUNDS && std::chrono::steady_clock::now() < deadline; ++round) {
        Tally release;
        Tally destroyed;
        // run() waits for the starters, who use the object, to be done.
        auto* const thread = new ScriptedThread(
            [&](ScriptedThread&) {
                ++runs;
                release.await();
            },
            [&] { destroyed.note(); });
        std::atomic<int> ready{0};
        std::atomic<int> started{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> starters;
        for (int starter = 0; starter < STARTERS; ++starter) {
            starters.emplace_back([&] {
                for (++ready; ready < STARTERS;) std::this_thread::yield();
                try {
                    thread->start();
                    ++started;
                } catch (const Vantrel::Exception& e) {
                    refused += e.getMethod() == "Thread::start()" && e.getCode() == EINVAL;
                }
            });
        }
        for (std::thread& starter : starters) starter.join();
        release.note();
        ASSERT_EQ(started, 1) << "round " << round;
        ASSERT_EQ(refused, STARTERS - 1) << "round " << round;
        ASSERT_TRUE(destroyed.await()) << "round " << round;
    }
    ASSERT_TRUE(returnsWithin(Thread::joinAll));
    EXPECT_EQ(runs, round);
}

// None of them may act on identifier 0: cancelling or joining it would crash.
TEST(Thread, OperationsOnANeverStartedObjectDoNothing) {
    const std::pair<const char*, std::function<void(Thread&)>> operations[] = {
        {"join", [](Thread& thread) { thread.join(); }},
        {"stop", [](Thread& thread) { thread.stop(); }},
        {"cancel", [](Thread& thread) { thread.cancel(); }},
        {"kill", [](Thread& thread) { thread.kill(); }},
        {"detach", [](Thread& thread) { thread.detach(); }},
        {"claimJoin", [](Thread& thread) { thread.claimJoin().wait(); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        ScriptedThread idle([](ScriptedThread&) { ADD_FAILURE() << "ran"; });
        EXPECT_TRUE(returnsWithin([&, &operation = operation] { operation(idle); }));
        EXPECT_EQ(idle.getID(), pthread_t{});
        EXPECT_FALSE(idle.isAlive());
    }
    EXPECT_EQ(Thread::activeCount(), 0);
}

TEST(Thread, RunThatThrowsEndsOnlyItsThread) {
    const std::pair<const char*, std::function<void()>> throwers[] = {
        {"Vantrel::Exception", [] { throw Vantrel::Exception("Test::run()", "failed", 1); }},
        {"std::exception", [] { throw std::runtime_error("failed"); }},
        {"anything else", [] { throw 42; }},
    };
    for (const auto& [name, fail] : throwers) {
        SCOPED_TRACE(name);
        Tally destroyed;
        startScripted([&, &fail = fail](ScriptedThread&) { fail(); }, [&] { destroyed.note(); });
        EXPECT_TRUE(destroyed.await());
        EXPECT_TRUE(returnsWithin(Thread::joinAll));
        EXPECT_EQ(Thread::activeCount(), 0);
    }
}

// The stack size a thread started now gets, as the thread itself reports it.
std::size_t stackSizeOfANewThread() {
    Tally destroyed;
    std::size_t stackSize = 0;
    startScripted(
        [&](ScriptedThread&) {
            pthread_attr_t attributes;
            ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
            pthread_attr_getstacksize(&attributes, &stackSize);
            pthread_attr_destroy(&attributes);
        },
        [&] { destroyed.note(); });
    EXPECT_TRUE(destroyed.await());
    return stackSize;
}

std::size_t platformDefaultStackSize() {
    pthread_attr_t defaults;
    pthread_getattr_default_np(&defaults);
    std::size_t stackSize = 0;
    pthread_attr_getstacksize(&defaults, &stackSize);
    pthread_attr_destroy(&defaults);
    return stackSize;
}

TEST(ThreadStack, PlatformDefaultUnlessASizeIsSet) {
    EXPECT_EQ(stackSizeOfANewThread(), platformDefaultStackSize());
    {
        const StackSizeSetting small(256 * 1024);
        EXPECT_EQ(stackSizeOfANewThread(), 256u * 1024);
        try {
            Thread::setStackSize(1);  // below the platform's minimum
            ADD_FAILURE() << "accepted a one-byte stack";
        } catch (const Vantrel::Exception& e) {
            EXPECT_EQ(e.getMethod(), "Thread::setStackSize()");
            EXPECT_EQ(e.getCode(), EINVAL);
        }
        EXPECT_EQ(stackSizeOfANewThread(), 256u * 1024);  // the setting stands
    }
    EXPECT_EQ(stackSizeOfANewThread(), platformDefaultStackSize());
}

// Writes every page of a 1 MiB local array; on a smaller stack this runs into
// the guard page and ends the process.
__attribute__((noinline)) int fillMebibyteOnTheStack() {
    constexpr std::size_t BYTES = 1024 * 1024;
    constexpr std::size_t PAGE = 4096;
    volatile char area[BYTES];
    for (std::size_t at = 0; at < BYTES; at += PAGE) area[at] = static_cast<char>(at / PAGE);
    return area[BYTES - PAGE];
}

TEST(ThreadStack, LargeLocalArrayFitsTheDefaultStack) {
    Tally destroyed;
    int last = 0;
    startScripted([&](ScriptedThread&) { last = fillMebibyteOnTheStack(); },
                  [&] { destroyed.note(); });
    ASSERT_TRUE(destroyed.await());
    EXPECT_EQ(last, static_cast<char>(255));
}

// Runs in a child process of its own: with the process limit at zero, no
// thread can be created, and start() must say so and leave the object
// unstarted, its caller's.
void startWithoutThreadsLeft() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0 || (getuid() == 0 && setuid(65534) != 0)) {
        std::perror("cannot drop the process limit");  // root ignores it: act as nobody
        std::_Exit(2);
    }
    ScriptedThread idle([](ScriptedThread&) {});
    try {
        idle.start();
        std::fprintf(stderr, "started anyway\n");
        std::_Exit(1);
    } catch (const Vantrel::Exception& failure) {
        std::fprintf(stderr, "%s|%s|%d|id %lu|active %d\n", failure.getMethod().c_str(),
                     failure.getMessage().c_str(), failure.getCode(),
                     static_cast<unsigned long>(idle.getID()), Thread::activeCount());
        std::_Exit(0);
    }
}

TEST(ThreadDeathTest, StartThatCannotCreateAThreadThrows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no threads
    EXPECT_EXIT(
        startWithoutThreadsLeft(), ::testing::ExitedWithCode(0),
        "^Thread::start\\(\\)\\|Resource temporarily unavailable\\|11\\|id 0\\|active 0\n$");
}

}  // namespace
}  // namespace threading_test
