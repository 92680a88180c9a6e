// Whether this build runs under AddressSanitizer or ThreadSanitizer (GCC says
// so with a macro, clang through __has_feature).
#pragma once

#if defined(__has_feature)
#define MIDI0_HAS_FEATURE(feature) __has_feature(feature)
#else
#define MIDI0_HAS_FEATURE(feature) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || MIDI0_HAS_FEATURE(address_sanitizer)
inline constexpr bool UnderAddressSanitizer = true;
#else
inline constexpr bool UnderAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || MIDI0_HAS_FEATURE(thread_sanitizer)
inline constexpr bool UnderThreadSanitizer = true;
#else
inline constexpr bool UnderThreadSanitizer = false;
#endif
