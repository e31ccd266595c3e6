/*
 * Replaces the global operator new, new[] and their deletes with malloc and free. Either new
 * throws std::bad_alloc while the process-wide atomic flag set by failAllocations is true. None of
 * this is compiled under ThreadSanitizer.
 */
#include "allocation_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "sanitizers.h"

namespace reliability {
namespace {

std::atomic<bool> allocationsFail{false};

}  // namespace

void failAllocations(bool failing) { allocationsFail = failing; }

#if !RELIABILITY_THREAD_SANITIZER
static void* allocate(std::size_t size) {
    // A zero-byte request is rounded up to 1, so it still returns a distinct non-null block.
    void* memory = allocationsFail ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
#endif

}  // namespace reliability

#if !RELIABILITY_THREAD_SANITIZER
void* operator new(std::size_t size) { return reliability::allocate(size); }
void* operator new[](std::size_t size) { return reliability::allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#endif
