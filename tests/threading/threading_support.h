#pragma once

// Helpers for the threading tests. Every wait here is bounded, so a broken
// semaphore or thread makes a test fail instead of hang.

#include "vantrel/thread.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace threading_test {

using Duration = std::chrono::milliseconds;

// How long to wait for something that must happen.
constexpr Duration PATIENCE{10000};
// How long to watch for something that must not happen. A fault that lets it
// happen does so within microseconds.
constexpr Duration GRACE{100};

// Counts occurrences of an event; other threads wait until enough occurred.
// Used as a one-shot gate too: note() opens it, await() passes it.
class Tally {
public:
    void note();
    // Whether at least `count` occurrences were noted within `limit`.
    bool await(int count = 1, Duration limit = PATIENCE);
    int count();

private:
    std::mutex mutex;
    std::condition_variable changed;
    int occurrences = 0;
};

// A call running on a thread of its own, checked with bounded waits. The
// destructor waits for the call, at most PATIENCE; a call still blocked then
// aborts the process rather than hang it or let the call use objects that are
// about to go.
class Pending {
public:
    explicit Pending(std::function<void()> call);
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    bool returnedWithin(Duration limit);
    // Whether, within PATIENCE, the call has returned or sleeps steadily in
    // a wait (see awaitAsleep()).
    bool blockedOrReturned();
    // The kernel's identifier of the thread running the call.
    pid_t taskId();

private:
    std::function<void()> call;
    Tally started;
    Tally returned;
    pid_t task = 0;
    std::thread runner;  // last: starts once everything above exists
};

inline bool returnsWithin(std::function<void()> call, Duration limit = PATIENCE) {
    return Pending(std::move(call)).returnedWithin(limit);
}

// The calling thread's kernel identifier.
pid_t currentTaskId();

// Waits until the task sleeps steadily, i.e. is blocked in a wait rather than
// passing through on its way to one; or until `instead` holds.
bool awaitAsleep(
    pid_t task, const std::function<bool()>& instead = [] { return false; });

// Number of threads the kernel runs for this process.
int taskCount();

// Size of this process's address space, in KiB.
std::int64_t addressSpaceKiB();

// Sets the stack size of the threads started in one scope; afterwards they
// get the platform's default again.
class StackSizeSetting {
public:
    explicit StackSizeSetting(std::size_t bytes) { Vantrel::Thread::setStackSize(bytes); }
    ~StackSizeSetting() { Vantrel::Thread::setStackSize(0); }
    StackSizeSetting(const StackSizeSetting&) = delete;
    StackSizeSetting& operator=(const StackSizeSetting&) = delete;
};

// A Vantrel::Thread whose run() and destructor do what the test says.
class ScriptedThread : public Vantrel::Thread {
public:
    using Body = std::function<void(ScriptedThread&)>;

    explicit ScriptedThread(Body body, std::function<void()> onDestroyed = {});
    ~ScriptedThread() override;

protected:
    void run() override;

private:
    Body body;
    std::function<void()> onDestroyed;
};

// Makes and starts a ScriptedThread. The pointer may be used only while its
// run() has not returned.
ScriptedThread* startScripted(ScriptedThread::Body body, std::function<void()> onDestroyed = {});

}  // namespace threading_test
