#pragma once

#include "vantrel/semaphore.h"

namespace Vantrel {

// Holds a semaphore used as a lock for one scope: takes it on construction and
// gives it back on destruction, also when an exception or a cancellation
// unwinds the scope.
class SemaphoreHold {
public:
    explicit SemaphoreHold(Semaphore& lock) : lock(lock) { --lock; }
    ~SemaphoreHold() { ++lock; }
    SemaphoreHold(const SemaphoreHold&) = delete;
    SemaphoreHold& operator=(const SemaphoreHold&) = delete;

private:
    Semaphore& lock;
};

}  // namespace Vantrel
