// Whether the tests and the programs they run are built under
// AddressSanitizer, which reserves more address space than any limit on it
// (ulimit -v) that a test sets for the program.
#pragma once

namespace support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#else
inline constexpr bool under_address_sanitizer = false;
#endif

}  // namespace support
