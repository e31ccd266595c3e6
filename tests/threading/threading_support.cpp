/*
 * Helpers for the threading tests, each wait bounded. Tally counts events under a mutex and a
 * condition variable, and Pending runs one call on its own std::thread and notes when it starts
 * and returns. awaitAsleep, taskCount and addressSpaceKiB read the kernel's view of this process
 * from /proc. ScriptedThread passes run() and its destructor on to test callbacks, and
 * startScripted hands each object to its own started thread.
 */
#include "threading_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace threading_test {

void Tally::note() {
    // Notifies before unlocking: a waiter may destroy the tally as soon as it
    // sees the new count.
    const std::lock_guard<std::mutex> guard(mutex);
    ++occurrences;
    changed.notify_all();
}

bool Tally::await(int count, Duration limit) {
    std::unique_lock<std::mutex> guard(mutex);
    // The predicate decides the result: false means `limit` passed with fewer than `count`
    // occurrences, and spurious wakeups only re-check it.
    return changed.wait_for(guard, limit, [&] { return occurrences >= count; });
}

int Tally::count() {
    const std::lock_guard<std::mutex> guard(mutex);
    return occurrences;
}

Pending::Pending(std::function<void()> call)
    : call(std::move(call)), runner([this] {
          task = currentTaskId();
          started.note();
          this->call();
          returned.note();
      }) {}

Pending::~Pending() {
    // Aborting, not joining forever, keeps a blocked call from hanging the run; flushing stdout
    // keeps the test output seen so far.
    if (!returned.await(1, PATIENCE)) {
        std::fflush(stdout);
        std::fprintf(stderr, "a call under test is still blocked; giving up\n");
        std::abort();
    }
    runner.join();
}

bool Pending::returnedWithin(Duration limit) { return returned.await(1, limit); }

bool Pending::blockedOrReturned() {
    return awaitAsleep(taskId(), [this] { return returned.count() > 0; });
}

pid_t Pending::taskId() {
    // task is written before started.note(), so after this wait it holds the runner's identifier.
    started.await();
    return task;
}

pid_t currentTaskId() { return gettid(); }

namespace {

// The scheduler state letter of a task ('R' running, 'S' sleeping, ...).
char schedulerState(pid_t task) {
    std::ifstream stat("/proc/self/task/" + std::to_string(task) + "/stat");
    const std::string line(std::istreambuf_iterator<char>(stat), {});
    // rfind finds the last ')', so a ')' inside the name is skipped; the state letter follows one
    // space later.
    const auto afterName = line.rfind(')');  // the name may hold anything
    return afterName == std::string::npos || afterName + 2 >= line.size() ? '?'
                                                                          : line[afterName + 2];
}

}  // namespace

bool awaitAsleep(pid_t task, const std::function<bool()>& instead) {
    constexpr int STEADY_POLLS = 10;
    constexpr Duration POLL_INTERVAL{2};
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    int asleep = 0;
    while (asleep < STEADY_POLLS) {
        if (instead()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Any state but 'S' resets the run: ten sleeping polls in a row, 2 ms apart, means about
        // 20 ms of steady sleep.
        asleep = schedulerState(task) == 'S' ? asleep + 1 : 0;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return true;
}

int taskCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

std::int64_t addressSpaceKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "VmSize:") {
            std::int64_t kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

ScriptedThread::ScriptedThread(Body body, std::function<void()> onDestroyed)
    : body(std::move(body)), onDestroyed(std::move(onDestroyed)) {}

ScriptedThread::~ScriptedThread() {
    if (onDestroyed) {
        onDestroyed();
    }
}

void ScriptedThread::run() { body(*this); }

ScriptedThread* startScripted(ScriptedThread::Body body, std::function<void()> onDestroyed) {
    auto thread = std::make_unique<ScriptedThread>(std::move(body), std::move(onDestroyed));
    thread->start();
    // Released only after start() returns, so a start() that throws leaves the unique_ptr to
    // delete the object.
    return thread.release();  // now it belongs to its thread
}

}  // namespace threading_test
