#include "vantrel/thread.h"

#include "vantrel/exception.h"
#include "vantrel/semaphore.h"

#include "cancellation_deferred.h"
#include "semaphore_hold.h"

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace Vantrel {

namespace {

// Creation attributes of a thread: joinable, with the platform's default stack
// unless a size is set.
class ThreadAttributes {
public:
    ThreadAttributes() noexcept { pthread_attr_init(&attributes); }
    ~ThreadAttributes() { pthread_attr_destroy(&attributes); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    // 0 keeps the default. Returns the platform's error for a size it refuses.
    int setStackSize(std::size_t bytes) noexcept {
        return bytes == 0 ? 0 : pthread_attr_setstacksize(&attributes, bytes);
    }
    const pthread_attr_t* get() const noexcept { return &attributes; }

private:
    pthread_attr_t attributes;
};

// What setStackSize() chose for the threads started afterwards; checked there,
// so that creating a thread never fails for its attributes.
std::atomic<std::size_t> stackSizeOfNewThreads{0};

[[noreturn]] void fail(const char* method, int error) {
    throw Exception(method, std::generic_category().message(error), error);
}

}  // namespace

// Every thread started here, from start() until the very end of its start
// routine. Unlike the registry it also covers threads that are still
// starting, were killed, or are deleting their objects, and so tells whether
// a thread may still be acted on (cancelled, detached, joined) and who frees
// it once it has ended. While an entry exists its thread exists, so its
// identifier is safe to use; the ticket tells the entry apart from that of a
// later thread with the same identifier.
class Thread::StartedThreads {
    // Who frees a thread once it has ended.
    enum class Reclaimer {
        Itself,    // nobody waits to join it: it detaches itself at its very end
        Claim,     // a JoinClaim joins it, so it must stay joinable
        Platform,  // detach() has detached it already
    };
    struct Life {
        std::uint64_t ticket = 0;
        Reclaimer reclaimer = Reclaimer::Itself;
        bool launched = false;  // start() is done with the object
    };
    using Entries = std::map<pthread_t, Life>;

public:
    using Entry = Entries::node_type;

    // An entry allocated before its thread exists, so that recording the
    // thread afterwards cannot fail. Without memory for it, start() fails as
    // when the thread itself cannot be made.
    static Entry prepare() {
        try {
            Entries scratch;
            scratch.emplace();
            return scratch.extract(scratch.begin());
        } catch (const std::bad_alloc&) {
            fail("Thread::start()", ENOMEM);
        }
    }

    // The ticket of the next start; no two starts share one.
    std::uint64_t nextTicket() noexcept { return ++lastTicket; }

    // Called by the new thread before run(), so that the thread can be acted
    // on from run() even when start() has not recorded it yet. Throws
    // std::bad_alloc; start() records the thread then.
    void enter(Key thread) {
        const std::lock_guard<std::mutex> guard(mutex);
        Life& life = entries[thread.id];
        life.ticket = thread.ticket;
    }

    // Called by start() once it is done with the object: records the thread
    // unless it has recorded itself already.
    void launch(Entry entry, Key thread) noexcept {
        const std::lock_guard<std::mutex> guard(mutex);
        auto recorded = entries.find(thread.id);
        if (recorded == entries.end()) {
            entry.key() = thread.id;
            entry.mapped().ticket = thread.ticket;
            recorded = entries.insert(std::move(entry)).position;
        }
        recorded->second.launched = true;
        launched.notify_all();
    }

    // Whether the thread with this identifier was started here and has not
    // finished; asked by the thread about itself.
    bool includes(pthread_t id) noexcept {
        const std::lock_guard<std::mutex> guard(mutex);
        return entries.count(id) != 0;
    }

    // Called by the thread itself: waits until start() is done with the
    // object. A cancellation point.
    void awaitLaunch(pthread_t id) {
        std::unique_lock<std::mutex> guard(mutex);
        launched.wait(guard, [&] {
            const auto entry = entries.find(id);
            return entry != entries.end() && entry->second.launched;
        });
    }

    // Called by the thread itself at its very end. Returns whether it has to
    // detach itself.
    bool close(pthread_t id) noexcept {
        const std::lock_guard<std::mutex> guard(mutex);
        const auto entry = entries.find(id);
        const bool reclaimsItself = entry->second.reclaimer == Reclaimer::Itself;
        entries.erase(entry);
        ended.notify_all();
        return reclaimsItself;
    }

    // Returns whether the caller got the right to join the thread: not if it
    // has finished already, was detached, or another claim holds it.
    bool claim(Key thread) noexcept {
        const std::lock_guard<std::mutex> guard(mutex);
        Life* const life = find(thread);
        if (life == nullptr || life->reclaimer != Reclaimer::Itself) {
            return false;
        }
        life->reclaimer = Reclaimer::Claim;
        return true;
    }

    // Gives back a claim that will not join.
    void release(Key thread) noexcept {
        const std::lock_guard<std::mutex> guard(mutex);
        if (Life* const life = find(thread)) {
            life->reclaimer = Reclaimer::Itself;
        } else {
            pthread_detach(thread.id);  // it has ended, kept joinable for the claim
        }
    }

    void detach(Key thread) noexcept {
        const std::lock_guard<std::mutex> guard(mutex);
        Life* const life = find(thread);
        if (life != nullptr && life->reclaimer == Reclaimer::Itself) {
            pthread_detach(thread.id);
            life->reclaimer = Reclaimer::Platform;
        }
    }

    void cancel(Key thread) noexcept {
        const std::lock_guard<std::mutex> guard(mutex);
        if (find(thread) != nullptr) {
            pthread_cancel(thread.id);
        }
    }

    // A cancellation point, like every wait below.
    void awaitEnd(Key thread) {
        std::unique_lock<std::mutex> guard(mutex);
        ended.wait(guard, [&] { return find(thread) == nullptr; });
    }

    void awaitAllEnded() {
        std::unique_lock<std::mutex> guard(mutex);
        ended.wait(guard, [this] { return entries.empty(); });
    }

private:
    // Under mutex.
    Life* find(Key thread) noexcept {
        const auto entry = entries.find(thread.id);
        if (entry == entries.end() || entry->second.ticket != thread.ticket) {
            return nullptr;
        }
        return &entry->second;
    }

    std::mutex mutex;
    std::condition_variable ended;     // notified whenever an entry goes
    std::condition_variable launched;  // notified whenever start() is done with an object
    Entries entries;
    std::atomic<std::uint64_t> lastTicket{0};
};

// Ends the start routine however it ends: run() returned or threw, or the
// thread was cancelled, in which case the code after run() never runs but
// destructors do.
class Thread::ExitCleanup {
public:
    explicit ExitCleanup(Thread& thread) noexcept : thread(thread) {}
    ~ExitCleanup() {
        // The waits below (for threadsLock, in the object's destructor) must
        // not be cut short by a cancellation.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        // The deletion comes after start() is done with the object, however
        // the thread got here, and (by way of threadsLock in remove()) after
        // every read of the object made under that lock (key(), isAlive(),
        // kill()).
        startedThreads().awaitLaunch(pthread_self());
        remove(&thread);
        delete &thread;
        if (startedThreads().close(pthread_self())) {
            pthread_detach(pthread_self());
        }
    }
    ExitCleanup(const ExitCleanup&) = delete;
    ExitCleanup& operator=(const ExitCleanup&) = delete;

private:
    Thread& thread;
};

Thread::JoinClaim::JoinClaim(Key thread) noexcept
    : thread(thread), joinable(startedThreads().claim(thread)) {}

Thread::JoinClaim::~JoinClaim() {
    if (joinable) {
        startedThreads().release(thread);
    }
}

void Thread::JoinClaim::wait() {
    if (pthread_equal(thread.id, pthread_self()) != 0) {
        return;  // nobody outlives themselves; the destructor gives a claim back
    }
    if (!joinable) {
        startedThreads().awaitEnd(thread);
        return;
    }
    // A cancelled wait unwinds past the next line, leaving the claim to the
    // destructor.
    pthread_join(thread.id, nullptr);
    joinable = false;
}

Thread::Thread() noexcept = default;

Thread::~Thread() {
    if (serviceCount) --*serviceCount;
}

void Thread::start() {
    // Once the thread exists, it waits for launch() at the end before it
    // deletes the object: leaving halfway would strand it.
    const CancellationDeferred deferred;
    StartedThreads::Entry life = StartedThreads::prepare();
    if (startTaken.exchange(true)) {  // a second thread would delete the object a second time
        fail("Thread::start()", EINVAL);
    }
    ThreadAttributes attributes;
    attributes.setStackSize(stackSizeOfNewThreads);
    const std::uint64_t thisStart = startedThreads().nextTicket();
    ticket = thisStart;
    // No lock is held while the thread is created, and the new thread does
    // not wait for this call to go on: it registers and records itself (see
    // add()), so that admitting it costs it no wake-up.
    pthread_t created;
    const int result = pthread_create(&created, attributes.get(), &Thread::init, this);
    if (result != 0) {
        ticket = 0;
        startTaken = false;  // still unstarted, and the caller's
        fail("Thread::start()", result);
    }
    identifier = created;  // the same value the thread may have stored already
    // The last use of the object here: from now on the thread may delete it.
    startedThreads().launch(std::move(life), {created, thisStart});
}

void Thread::stop() { join(); }

void Thread::join() { claimJoin().wait(); }

void Thread::cancel() { startedThreads().cancel(key()); }

void Thread::kill() {
    const SemaphoreHold registry(threadsLock());
    const auto entry = threads().find(identifier);
    if (entry == threads().end()) {
        return;
    }
    // Registered, so the thread cannot leave meanwhile: it needs threadsLock.
    pthread_cancel(identifier);
    threads().erase(entry);
}

void Thread::detach() { startedThreads().detach(key()); }

bool Thread::isAlive() const {
    const SemaphoreHold registry(threadsLock());
    return threads().count(identifier) != 0;
}

pthread_t Thread::getID() const noexcept { return identifier; }

Thread::JoinClaim Thread::claimJoin() const { return JoinClaim(key()); }

int Thread::activeCount() {
    const SemaphoreHold registry(threadsLock());
    return static_cast<int>(threads().size());
}

void Thread::joinAll() {
    if (startedThreads().includes(pthread_self())) fail("Thread::joinAll()", EDEADLK);
    for (;;) {
        Key first{};
        {
            const SemaphoreHold registry(threadsLock());
            if (threads().empty()) {
                break;
            }
            const Thread& smallest = *threads().begin()->second;
            first = {smallest.identifier, smallest.ticket};
        }
        JoinClaim(first).wait();
    }
    startedThreads().awaitAllEnded();
}

void Thread::setStackSize(std::size_t bytes) {
    const int refused = ThreadAttributes().setStackSize(bytes);
    if (refused != 0) fail("Thread::setStackSize()", refused);
    stackSizeOfNewThreads = bytes;
}

// no_sanitize("null"): g++'s UndefinedBehaviorSanitizer wrongly reports a
// reference bound to a null pointer at the catch of abi::__forced_unwind.
__attribute__((no_sanitize("null"))) void* Thread::init(void* thread) {
    Thread& self = *static_cast<Thread*>(thread);
    const ExitCleanup exitCleanup(self);
    try {
        add(&self);
        self.run();
    } catch (abi::__forced_unwind&) {
        throw;  // cancellation unwinds through here; swallowing it aborts the process
    } catch (...) {
        // A run() (or registration) that throws ends its thread like a return.
    }
    return nullptr;
}

// On the new thread, which may get here before start() has stored the
// identifier in the object or recorded the thread: it does both itself, so
// that run() finds the thread registered and can act on itself.
void Thread::add(Thread* thread) {
    const pthread_t self = pthread_self();
    const SemaphoreHold registry(threadsLock());
    thread->identifier = self;
    startedThreads().enter({self, thread->ticket});
    threads().emplace(self, thread);
}

void Thread::remove(Thread* thread) {
    const SemaphoreHold registry(threadsLock());
    threads().erase(thread->identifier);
}

// These are never destroyed: threads may still end while static objects are
// destroyed at process exit.
std::map<pthread_t, Thread*>& Thread::threads() {
    static auto* const registry = new std::map<pthread_t, Thread*>;
    return *registry;
}

Semaphore& Thread::threadsLock() {
    static auto* const lock = new Semaphore;
    return *lock;
}

Thread::StartedThreads& Thread::startedThreads() {
    static auto* const instance = new StartedThreads;
    return *instance;
}

// Under threadsLock, which the thread takes before it deletes the object: a
// read made while the object exists is thus ordered before its deletion.
Thread::Key Thread::key() const {
    const SemaphoreHold registry(threadsLock());
    return {identifier, ticket};
}

}  // namespace Vantrel
