#pragma once

#include <pthread.h>

#include "vantrel/export.h"

namespace Vantrel {

/// A counting semaphore: one signed counter guarded by a mutex, and a condition
/// on which takers wait. The library uses it as a lock: a new semaphore is free
/// (count 0), operator--() takes it (count -1) and operator++() gives it back.
///
/// The wait rule: operator--() waits only while the count is below zero, so from
/// a count c >= 0, c + 1 takers pass before the next one waits.
///
/// Every operation except the destructor throws Vantrel::Exception when a
/// thread-library call fails: the method is "Semaphore::<operation>()" and the
/// code the call's non-zero result. An operation that would take the count
/// out of int's range throws instead, with the operator's method, the message
/// "Count would overflow" and the code EOVERFLOW, and leaves the count as it
/// was.
///
/// Cancellation and failures: an operator never leaves the mutex locked. A
/// thread cancelled while it waits in operator--() (pthread_cond_wait is a
/// cancellation point, and returns holding the mutex) unlocks it while
/// unwinding, without taking a unit; so does an operator whose primitive throws.
class VANTREL_EXPORT Semaphore {
public:
    /// count 0, default mutex and condition attributes. Throws "Can't init
    /// mutex" or "Can't init condition"; a failed construction leaves nothing
    /// initialised behind.
    Semaphore();
    /// Destroys the mutex, then the condition; nobody may be waiting.
    ~Semaphore();

    /// Used in place (static, or a member of its user); never copied.
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// Gives back one unit and wakes at most one waiter; the signal is sent
    /// after the mutex is released. Returns the new count. Throws EOVERFLOW at
    /// INT_MAX.
    int operator++();
    /// Waits while the count is below zero, then takes one unit. Returns the
    /// new count. A cancellation point.
    int operator--();
    /// Lowers the count by n without waiting and without waking anybody (a
    /// negative n raises it). Returns the new count. Throws EOVERFLOW when the
    /// result would not fit in an int.
    int operator-=(int n);
    /// The count as it stood when the mutex was released; out of date at once.
    operator int();

    /// The primitives the operators are made of; each wraps one pthread call.
    /// Throws "Can't lock mutex". The caller must not hold the mutex.
    void mutexLock();
    /// Throws "Can't unlock mutex". The caller must hold the mutex.
    void mutexUnlock();
    /// Waits on the condition, releasing the mutex meanwhile; throws with an
    /// empty message. The caller must hold the mutex. A cancellation point.
    void condWait();
    /// Wakes at most one waiter; throws with an empty message. Called without
    /// the mutex.
    void condSignal();

private:
    class MutexHold;

    /// Runs step (which reads or changes count) while holding the mutex and
    /// returns what it returned.
    template <typename Step>
    int underMutex(Step step);

    int count = 0;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

}  // namespace Vantrel
