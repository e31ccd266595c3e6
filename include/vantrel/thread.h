#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "vantrel/export.h"

namespace Vantrel {

class Semaphore;

// The base class of every thread the library or its user runs: a subclass
// supplies run(), and start() runs it on a new POSIX thread.
//
// Ownership: thread objects are made with new. A started object belongs to its
// thread, which deletes it through the virtual destructor, on that thread,
// once run() is over; the code that started it never deletes it. Other
// threads may use a started object only while its run() has not returned. To
// wait for a thread whose object may delete itself meanwhile, take a JoinClaim
// while the object surely exists (see claimJoin()).
//
// The registry: every thread enters a process-wide map from identifier to
// object before run() and leaves it after, guarded by the semaphore
// threadsLock. It answers isAlive() and activeCount() and drives joinAll().
// It is never destroyed, so threads may still leave it while static objects
// are being destroyed at process exit.
//
// Operations that take threadsLock (all but the constructor, destructor and
// getID()) pass on a Vantrel::Exception from it; waiting for threadsLock, like
// every wait here, is a cancellation point.
//
// How a thread ends:
// - run() returns, or lets an exception escape (which is dropped: it does not
//   end the process), or the thread is cancelled (cancel(), kill()). In every
//   case the thread leaves the registry and deletes its object, and
//   cancellation no longer acts once run() is over.
// - Its resources are reclaimed without anybody joining it: at its very end
//   the thread detaches itself, unless a JoinClaim holds it joinable for a
//   waiter. So finished threads never pile up.
// - join(), stop() and joinAll() return only after the thread they wait for
//   has finished (run() over and the object deleted), and never confuse it
//   with a later thread that the platform gave the same identifier: every
//   start gets a ticket of its own.
class VANTREL_EXPORT Thread {
    // One start of a thread: its identifier, and a ticket that no other start
    // shares, also none whose thread the platform gives the same identifier.
    struct Key {
        pthread_t id;
        std::uint64_t ticket;
    };

public:
    // The stack of every thread started here. Small enough for 2000 threads in
    // a 32-bit address space (the platform default of 8 MiB runs out at about
    // 500), ample for ordinary service code.
    static constexpr std::size_t STACK_SIZE = std::size_t{512} * 1024;

    // The right to wait for one started thread, even after its object is gone.
    // While the claim is held, the thread stays joinable, so its identifier
    // cannot pass to a new thread. Neither copied nor moved: keep it where
    // claimJoin() made it.
    class JoinClaim {
    public:
        // Gives back a claim that was not waited on: the thread (finished or
        // not) then frees itself.
        ~JoinClaim();
        JoinClaim(const JoinClaim&) = delete;
        JoinClaim& operator=(const JoinClaim&) = delete;

        // Returns once the claimed thread has ended and has been joined. If
        // another claim holds that thread, or it was detached, waits until its
        // start routine is over instead. Returns at once for an object that was
        // never started, a thread that had finished before it was claimed, and
        // the calling thread itself. A cancellation point; waiting again
        // returns at once.
        void wait();

    private:
        friend class Thread;
        explicit JoinClaim(Key thread) noexcept;

        Key thread;
        bool joinable;  // this claim, and only it, is to join the thread
    };

    // Creates no thread; getID() is 0 until start().
    Thread() noexcept;
    // Only ends the object: it neither stops, joins nor unregisters a thread.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs run() on a new thread with a stack of STACK_SIZE and returns at
    // once, before the thread has registered. At most once per object: a
    // second start() while the thread runs throws (EINVAL).
    // Throws Vantrel::Exception("Thread::start()", the platform's text for the
    // error, the error) when no thread can be created; the object then stays
    // its caller's, unstarted.
    virtual void start();
    // Here the same as join(); subclasses that make run() end override it.
    virtual void stop();

    // Waits until this object's thread has finished; see JoinClaim::wait().
    // Does nothing for an object that was never started.
    void join();
    // Asks the thread to cancel and returns at once; it ends at its next
    // cancellation point (platform defaults: enabled, deferred), leaving the
    // registry and deleting its object on the way out. Does nothing for an
    // object that was never started or whose thread is finishing.
    void cancel();
    // Does nothing unless isAlive(). Otherwise removes the thread from the
    // registry at once and cancels it (never a signal: signal 9 would end the
    // whole process). The thread ends at its next cancellation point and then
    // deletes its object itself, so the caller must not use the object after
    // this call.
    void kill();
    // Gives up joining: the platform frees the thread when it ends. join(),
    // stop() and joinAll() still wait for it, until its start routine is over.
    // Does nothing for an object that was never started.
    void detach();
    // Whether the registry holds an entry under this object's identifier. A
    // just-started thread may not have registered yet.
    bool isAlive() const;
    // The thread's identifier; 0 before start() and after a failed start().
    pthread_t getID() const noexcept;

    // Claims the right to wait for this object's thread. Call it while the
    // object surely exists; the claim stays valid after the object has deleted
    // itself. This is how a stop() waits for a thread that it has just told
    // to end:
    //     Thread::JoinClaim end = worker->claimJoin();
    //     worker->running = false;   // from here worker may be gone
    //     end.wait();
    JoinClaim claimJoin() const;

    // The number of registered threads; a snapshot.
    static int activeCount();
    // Waits for the registered thread with the smallest identifier as join()
    // does, again and again until the registry is empty, and then until every
    // thread started here (also those still starting, killed, or deleting
    // their objects) has finished. Never call it from a thread started here:
    // it would wait for itself.
    static void joinAll();

protected:
    // The subclass's work; called once, on the new thread, while registered.
    virtual void run() = 0;

private:
    class ExitCleanup;
    class StartedThreads;

    // The start routine handed to the platform; its argument is the Thread.
    // Registers the thread, runs it, and on the way out unregisters it,
    // deletes the object and reclaims the thread unless a claim holds it.
    static void* init(void* thread);
    // Registers the thread under its identifier; keeps an existing entry.
    static void add(Thread* thread);
    // Erases whatever entry stands under the thread's identifier.
    static void remove(Thread* thread);

    static std::map<pthread_t, Thread*>& threads();
    static Semaphore& threadsLock();
    static StartedThreads& startedThreads();

    Key key() const;

    pthread_t identifier = 0;
    std::uint64_t ticket = 0;  // 0 before start()
};

}  // namespace Vantrel
