#include "vantrel/semaphore.h"

#include <cerrno>
#include <limits>

#include "vantrel/exception.h"

namespace Vantrel {

namespace {

// Turns a failed pthread call (a non-zero result) into the semaphore's exception.
void check(int result, const char* method, const char* message) {
    if (result != 0) {
        throw Exception(method, message, result);
    }
}

// A change that would take the count out of int's range is refused: wrapped
// around, the count would make every taker wait forever.
[[noreturn]] void refuseOverflow(const char* method) {
    throw Exception(method, "Count would overflow", EOVERFLOW);
}

}  // namespace

// Holds the mutex for the duration of one operator. release() unlocks through
// mutexUnlock() so that a failure is reported. When the operator is left
// early, by an exception from a primitive or by cancellation in condWait()
// (which returns holding the mutex), the destructor unlocks quietly: it runs
// during unwinding and must not throw, and the semaphore stays usable.
class Semaphore::MutexHold {
public:
    explicit MutexHold(Semaphore& semaphore) : semaphore(semaphore) { semaphore.mutexLock(); }
    ~MutexHold() {
        if (held) {
            pthread_mutex_unlock(&semaphore.mutex);
        }
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

    void release() {
        held = false;  // a failed unlock is reported, not retried
        semaphore.mutexUnlock();
    }

private:
    Semaphore& semaphore;
    bool held = true;
};

Semaphore::Semaphore() {
    check(pthread_mutex_init(&mutex, nullptr), "Semaphore::Semaphore()", "Can't init mutex");
    const int result = pthread_cond_init(&condition, nullptr);
    if (result != 0) {
        pthread_mutex_destroy(&mutex);  // no destructor runs after a failed construction
        throw Exception("Semaphore::Semaphore()", "Can't init condition", result);
    }
}

Semaphore::~Semaphore() {
    pthread_mutex_destroy(&mutex);
    pthread_cond_destroy(&condition);
}

template <typename Step>
int Semaphore::underMutex(Step step) {
    MutexHold hold(*this);
    const int value = step();
    hold.release();
    return value;
}

int Semaphore::operator++() {
    const int value = underMutex([this] {
        if (count == std::numeric_limits<int>::max()) refuseOverflow("Semaphore::operator++()");
        return ++count;
    });
    condSignal();
    return value;
}

int Semaphore::operator--() {
    return underMutex([this] {
        while (count < 0) {
            condWait();
        }
        return --count;
    });
}

int Semaphore::operator-=(int n) {
    return underMutex([this, n] {
        int lowered = 0;
        if (__builtin_sub_overflow(count, n, &lowered)) refuseOverflow("Semaphore::operator-=()");
        return count = lowered;
    });
}

Semaphore::operator int() {
    return underMutex([this] { return count; });
}

void Semaphore::mutexLock() {
    check(pthread_mutex_lock(&mutex), "Semaphore::mutexLock()", "Can't lock mutex");
}

void Semaphore::mutexUnlock() {
    check(pthread_mutex_unlock(&mutex), "Semaphore::mutexUnlock()", "Can't unlock mutex");
}

void Semaphore::condWait() {
    check(pthread_cond_wait(&condition, &mutex), "Semaphore::condWait()", "");
}

void Semaphore::condSignal() {
    check(pthread_cond_signal(&condition), "Semaphore::condSignal()", "");
}

}  // namespace Vantrel
