#pragma once
// Whether this build runs under a sanitizer whose runtime answers some system calls itself
// (mlock locks nothing there) or reserves address space of its own.

namespace zavo::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace zavo::test
