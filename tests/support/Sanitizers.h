#pragma once
// Whether the test program is built with AddressSanitizer or ThreadSanitizer, for tests whose
// measure (resident memory, allocation counts, timing) the sanitizer's runtime changes. g++ defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang before 16 tells only through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define VEYRA_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEYRA_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VEYRA_TEST_ADDRESS_SANITIZER
#define VEYRA_TEST_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VEYRA_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEYRA_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifndef VEYRA_TEST_THREAD_SANITIZER
#define VEYRA_TEST_THREAD_SANITIZER 0
#endif
