// Whether the test binary runs under AddressSanitizer, which keeps its own
// allocator and reserves most of the address space: a test that replaces
// operator new or limits the address space cannot run under it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZV_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef ZV_TEST_UNDER_ASAN
#define ZV_TEST_UNDER_ASAN 0
#endif
