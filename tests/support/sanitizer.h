// Which sanitizer the test is built with, as constants a test can branch on
// where a sanitizer's runtime changes what is measurable (gcc announces
// sanitizers with __SANITIZE_*__ macros, clang through __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define SUPPORT_ADDRESS_SANITIZED_ 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SUPPORT_ADDRESS_SANITIZED_ 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define SUPPORT_THREAD_SANITIZED_ 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SUPPORT_THREAD_SANITIZED_ 1
#endif
#endif

namespace sanitizer {

#ifdef SUPPORT_ADDRESS_SANITIZED_
inline constexpr bool kAddress = true;
#else
inline constexpr bool kAddress = false;
#endif

#ifdef SUPPORT_THREAD_SANITIZED_
inline constexpr bool kThread = true;
#else
inline constexpr bool kThread = false;
#endif

// Either of the two.
inline constexpr bool kAny = kAddress || kThread;

}  // namespace sanitizer

#undef SUPPORT_ADDRESS_SANITIZED_
#undef SUPPORT_THREAD_SANITIZED_
