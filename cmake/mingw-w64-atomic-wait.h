// Included before every C++ source of the Windows build (the toolchain file
// cmake/mingw-w64-x86_64.cmake): std::atomic<T>::wait and notify of GCC 12's
// libstdc++ built for Windows can lose a wake-up. Without a futex it waits on
// a condition variable whose waiters check the value before taking the mutex,
// and whose notifiers do not take it, so a notify between the check and the
// wait is missed and the conversion's threads wait for ever (seen under Wine
// on large inputs). Windows has the futex's equal, WaitOnAddress (Windows 8
// and later): given as the library's platform wait, every wait and notify
// goes through it, as they go through the futex on Linux.
#pragma once

// Which standard library this is (and nothing of the atomics yet).
#include <cstddef>
#include <cstdint>

#if defined(__MINGW32__) && defined(__GLIBCXX__) && defined(__GNUC__) && __GNUC__ == 12 && \
    !defined(_GLIBCXX_HAVE_PLATFORM_WAIT)

extern "C" {
__declspec(dllimport) int __stdcall WaitOnAddress(volatile void* address, void* compare, std::size_t size,
                                                  unsigned long milliseconds);
__declspec(dllimport) void __stdcall WakeByAddressSingle(void* address);
__declspec(dllimport) void __stdcall WakeByAddressAll(void* address);
}

#define _GLIBCXX_HAVE_PLATFORM_WAIT 1
#define _GLIBCXX_HAVE_PLATFORM_TIMED_WAIT 1

namespace std {
namespace chrono {
template <typename _Clock, typename _Dur>
struct time_point;
} // namespace chrono

namespace __detail {

// Returns when *address may no longer hold old; callers check and wait again.
template <typename _Tp>
void __platform_wait(const _Tp* __addr, std::uint64_t __old) noexcept
{
    ::WaitOnAddress(const_cast<_Tp*>(__addr), &__old, sizeof __old, 0xFFFFFFFFu);
}

template <typename _Tp>
void __platform_notify(const _Tp* __addr, bool __all) noexcept
{
    if (__all)
        ::WakeByAddressAll(const_cast<_Tp*>(__addr));
    else
        ::WakeByAddressSingle(const_cast<_Tp*>(__addr));
}

// Whether the wait ended before the time.
template <typename _Clock, typename _Dur>
bool __platform_wait_until(const std::uint64_t* __addr, std::uint64_t __old,
                           const chrono::time_point<_Clock, _Dur>& __atime) noexcept
{
    const auto __left = __atime - _Clock::now();
    using __period = typename decltype(__left)::period;
    const long double __ms = static_cast<long double>(__left.count()) * __period::num * 1000 / __period::den;
    if (__ms <= 0)
        return false;
    const unsigned long __wait = __ms >= 0xFFFFFFF0 ? 0xFFFFFFF0u : static_cast<unsigned long>(__ms) + 1;
    ::WaitOnAddress(const_cast<std::uint64_t*>(__addr), &__old, sizeof __old, __wait);
    return _Clock::now() < __atime;
}

} // namespace __detail
} // namespace std

#endif
