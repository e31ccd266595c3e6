#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "vantrel/export.h"

namespace Vantrel {

class Semaphore;

/// The base class of every thread the library or its user runs: a subclass
/// supplies run(), and start() runs it on a new POSIX thread.
///
/// Ownership: thread objects are made with new. A started object belongs to its
/// thread, which deletes it through the virtual destructor, on that thread,
/// once run() is over; the code that started it never deletes it. Other
/// threads may use a started object only while its run() has not returned. To
/// wait for a thread whose object may delete itself meanwhile, take a JoinClaim
/// while the object surely exists (see claimJoin()).
///
/// The registry: every thread enters a process-wide map from identifier to
/// object before run() and leaves it after, guarded by the semaphore
/// threadsLock. It answers isAlive() and activeCount() and drives joinAll().
/// It is never destroyed, so threads may still leave it while static objects
/// are being destroyed at process exit.
///
/// Operations that take threadsLock (all but the constructor, destructor and
/// getID()) pass on a Vantrel::Exception from it; waiting for threadsLock, like
/// every wait here (but those inside start()), is a cancellation point.
///
/// How a thread ends:
/// - run() returns, or lets an exception escape (which is dropped: it does not
///   end the process), or the thread is cancelled (cancel(), kill()). In every
///   case the thread leaves the registry and deletes its object, and
///   cancellation no longer acts once run() is over.
/// - Its resources are reclaimed without anybody joining it: at its very end
///   the thread detaches itself, unless a JoinClaim holds it joinable for a
///   waiter. So finished threads never pile up.
/// - join(), stop() and joinAll() return only after the thread they wait for
///   has finished (run() over and the object deleted), and never confuse it
///   with a later thread that the platform gave the same identifier: every
///   start gets a ticket of its own.
///
/// Cancellation unwinds the cancelled thread's stack with an exception of its
/// own (abi::__forced_unwind, from <cxxabi.h>). A run() that catches
/// everything must let that one through, or the process aborts:
///     void run() override {
///         try {
///             serve();
///         } catch (abi::__forced_unwind&) {
///             throw;  // being cancelled: go on unwinding
///         } catch (...) {
///             // a failure of serve()
///         }
///     }
/// Operations of the library that throw nothing, and its own bookkeeping,
/// defer cancellation while they run: a cancel that arrives meanwhile takes
/// effect at the thread's next cancellation point after them.
class VANTREL_EXPORT Thread {
    /// One start of a thread: its identifier, and a ticket that no other start
    /// shares, also none whose thread the platform gives the same identifier.
    struct Key {
        pthread_t id;
        std::uint64_t ticket;
    };

public:
    /// The right to wait for one started thread, even after its object is gone.
    /// While the claim is held, the thread stays joinable, so its identifier
    /// cannot pass to a new thread. Neither copied nor moved: keep it where
    /// claimJoin() made it.
    class JoinClaim {
    public:
        /// Gives back a claim that was not waited on: the thread (finished or
        /// not) then frees itself.
        ~JoinClaim();
        JoinClaim(const JoinClaim&) = delete;
        JoinClaim& operator=(const JoinClaim&) = delete;

        /// Returns once the claimed thread has ended and has been joined. If
        /// another claim holds that thread, or it was detached, waits until its
        /// start routine is over instead. Returns at once for an object that was
        /// never started, a thread that had finished before it was claimed, and
        /// the calling thread itself. A cancellation point; waiting again
        /// returns at once.
        void wait();

    private:
        friend class Thread;
        explicit JoinClaim(Key thread) noexcept;

        Key thread;
        bool joinable;  // this claim, and only it, is to join the thread
    };

    /// Creates no thread; getID() is 0 until start().
    Thread() noexcept;
    /// Only ends the object: it neither stops, joins nor unregisters a thread.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// Runs run() on a new thread and returns at once, without waiting for the
    /// thread to register. The stack has the size set by setStackSize(), the platform's
    /// default unless set. At most once per object: of several start() calls,
    /// also from different threads at once, exactly one starts the thread; the
    /// others throw Vantrel::Exception("Thread::start()", "Invalid argument",
    /// EINVAL) and leave the object alone.
    /// When no thread can be created, throws Vantrel::Exception(
    /// "Thread::start()", the platform's text for the error, the error, such as
    /// EAGAIN or ENOMEM but never EINVAL, as setStackSize() checks the one
    /// setting that could be invalid); the object then stays its caller's,
    /// unstarted, and may be started again. Cancellation is deferred until it
    /// returns.
    virtual void start();
    /// Here the same as join(); subclasses that make run() end override it.
    virtual void stop();

    /// Waits until this object's thread has finished; see JoinClaim::wait().
    /// Does nothing for an object that was never started.
    void join();
    /// Asks the thread to cancel and returns at once; it ends at its next
    /// cancellation point (platform defaults: enabled, deferred), leaving the
    /// registry and deleting its object on the way out. Does nothing for an
    /// object that was never started or whose thread is finishing.
    void cancel();
    /// Does nothing unless isAlive(). Otherwise removes the thread from the
    /// registry at once and cancels it (never a signal: signal 9 would end the
    /// whole process). The thread ends at its next cancellation point and then
    /// deletes its object itself, so the caller must not use the object after
    /// this call.
    void kill();
    /// Gives up joining: the platform frees the thread when it ends. join(),
    /// stop() and joinAll() still wait for it, until its start routine is over.
    /// Does nothing for an object that was never started.
    void detach();
    /// Whether the registry holds an entry under this object's identifier. A
    /// just-started thread may not have registered yet.
    bool isAlive() const;
    /// The thread's identifier; 0 before start() and after a failed start().
    pthread_t getID() const noexcept;

    /// Claims the right to wait for this object's thread. Call it while the
    /// object surely exists; the claim stays valid after the object has deleted
    /// itself. This is how a stop() waits for a thread that it has just told
    /// to end:
    ///     Thread::JoinClaim end = worker->claimJoin();
    ///     worker->running = false;   // from here worker may be gone
    ///     end.wait();
    JoinClaim claimJoin() const;

    /// The number of registered threads; a snapshot.
    static int activeCount();
    /// Waits for the registered thread with the smallest identifier as join()
    /// does, again and again until the registry is empty, and then until every
    /// thread started here (also those still starting, killed, or deleting
    /// their objects) has finished. Called from a thread started here, which
    /// would wait for itself, it throws Vantrel::Exception("Thread::joinAll()",
    /// "Resource deadlock avoided", EDEADLK) at once instead.
    static void joinAll();

    /// The stack size of the threads started from now on, in bytes; 0 (the
    /// initial setting) gives the platform's default, which follows the stack
    /// limit of the process (often 8 MiB). A 32-bit process runs out of address
    /// space after a few hundred threads with 8 MiB stacks: one that serves
    /// thousands of clients at once sets a smaller size, and then keeps the
    /// threads' local variables within it (a stack overflow ends the process
    /// without a diagnostic). Throws Vantrel::Exception(
    /// "Thread::setStackSize()", the platform's text, EINVAL) for a size the
    /// platform refuses (below its minimum), keeping the previous setting.
    static void setStackSize(std::size_t bytes);

protected:
    /// The subclass's work; called once, on the new thread, while registered.
    virtual void run() = 0;

private:
    class ExitCleanup;
    class StartedThreads;

    /// The start routine handed to the platform; its argument is the Thread.
    /// Registers the thread, runs it, and on the way out unregisters it,
    /// deletes the object and reclaims the thread unless a claim holds it.
    static void* init(void* thread);
    /// Registers the thread under its identifier; keeps an existing entry.
    static void add(Thread* thread);
    /// Erases whatever entry stands under the thread's identifier.
    static void remove(Thread* thread);

    static std::map<pthread_t, Thread*>& threads();
    static Semaphore& threadsLock();
    static StartedThreads& startedThreads();

    /// A threaded server counts its running services here; the count drops
    /// when the object is destroyed, whoever destroys it.
    friend class TCPThreadedServer;
    std::shared_ptr<std::atomic<int>> serviceCount;

    Key key() const;

    // Stored by start() and by the new thread itself, whichever comes first.
    std::atomic<pthread_t> identifier{0};
    std::atomic<std::uint64_t> ticket{0};  // 0 before start()
    std::atomic<bool> startTaken{false};   // by the one start() that may create the thread
};

}  // namespace Vantrel
