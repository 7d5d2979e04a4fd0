#pragma once
// Which sanitizer this test is built with, the same under GCC (which defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__) and clang (which answers __has_feature):
// VN_TEST_ASAN or VN_TEST_TSAN is defined to 1.
#if defined(__SANITIZE_ADDRESS__)
#define VN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VN_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VN_TEST_TSAN 1
#endif
#endif
