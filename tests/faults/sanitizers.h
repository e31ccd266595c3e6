#pragma once

// The sanitizer this program is built with, for the faults whose injection
// its run-time library rules out.

#if defined(__has_feature)
#define RELIABILITY_HAS_FEATURE(feature) __has_feature(feature)
#else
#define RELIABILITY_HAS_FEATURE(feature) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || RELIABILITY_HAS_FEATURE(address_sanitizer)
#define RELIABILITY_ADDRESS_SANITIZER 1
#else
#define RELIABILITY_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__) || RELIABILITY_HAS_FEATURE(thread_sanitizer)
#define RELIABILITY_THREAD_SANITIZER 1
#else
#define RELIABILITY_THREAD_SANITIZER 0
#endif

namespace reliability {

// A sanitizer's shadow memory takes terabytes of address space, so no
// address-space limit can be set under one.
constexpr bool ADDRESS_SPACE_LIMITABLE =
    !RELIABILITY_ADDRESS_SANITIZER && !RELIABILITY_THREAD_SANITIZER;

// ThreadSanitizer's run-time library defines the global operator new itself,
// so this program cannot replace it to make allocations fail.
constexpr bool ALLOCATIONS_FAILABLE = !RELIABILITY_THREAD_SANITIZER;

}  // namespace reliability
