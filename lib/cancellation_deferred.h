#pragma once

#include <pthread.h>

namespace Vantrel {

// Defers cancellation of the calling thread for one scope: a cancel that
// arrives meanwhile takes effect at the thread's first cancellation point
// after the scope. For work that must not be unwound halfway: operations that
// throw nothing (a cancellation's unwinding would end the process there) and
// bookkeeping that other threads rely on.
class CancellationDeferred {
public:
    CancellationDeferred() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous); }
    ~CancellationDeferred() { pthread_setcancelstate(previous, nullptr); }
    CancellationDeferred(const CancellationDeferred&) = delete;
    CancellationDeferred& operator=(const CancellationDeferred&) = delete;

private:
    int previous = PTHREAD_CANCEL_ENABLE;
};

}  // namespace Vantrel
