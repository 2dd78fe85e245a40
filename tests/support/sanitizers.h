// Which sanitizer a test is built with, and the parts of the sanitizer
// runtime the tests call (GCC ships no header for them).
#ifndef SANITIZERS_H
#define SANITIZERS_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#  define ZQ_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define ZQ_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_THREAD__)
#  define ZQ_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define ZQ_TSAN 1
#  endif
#endif

#if defined(ZQ_ASAN) || defined(ZQ_TSAN)
// The allocator's count of live bytes; under AddressSanitizer freed blocks
// sit in its quarantine and stay resident, so this stands in for the
// resident set.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#ifdef ZQ_ASAN
extern "C" void __lsan_disable();
extern "C" void __lsan_enable();
#endif

#endif // SANITIZERS_H
