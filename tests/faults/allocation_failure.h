#pragma once

// Memory exhaustion on demand: this test program replaces the global operator
// new, which fails while failAllocations(true) is in force (not under
// ThreadSanitizer: see ALLOCATIONS_FAILABLE).

namespace reliability {

// From now on, every operator new in this process throws std::bad_alloc, or
// again allocates. Thread-safe.
void failAllocations(bool failing);

}  // namespace reliability
