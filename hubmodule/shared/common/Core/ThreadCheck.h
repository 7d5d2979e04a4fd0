#pragma once
// Debug checks that code runs on the thread its comment names. Built into the sanitizer
// build only (VN_THREAD_CHECKS, set by VN_SANITIZE); elsewhere they compile to nothing and
// their arguments are not evaluated.
//
//   VN_CHECK_THREAD(condition, "what")  the condition says "on the right thread"
//   VN_CHECK_ON_LOOP(loop)              runs on the given WorkLoop's thread
//   VN_CHECK_MAIN_THREAD()              runs on the main thread (platform/ui/ThreadCheck.h)
//
// A failed check names the function, file and line and the thread it wanted, then aborts.
#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace tarvik::Core {

[[noreturn]] void ThreadCheckFailed(const char* wanted, const char* function, const char* file, int line);

}  // namespace tarvik::Core

#if defined(VN_THREAD_CHECKS) && VN_THREAD_CHECKS
#define VN_CHECK_THREAD(condition, wanted)                                            \
  do {                                                                                \
    if (!(condition)) ::tarvik::Core::ThreadCheckFailed(wanted, __func__, __FILE__, __LINE__); \
  } while (0)
#else
#define VN_CHECK_THREAD(condition, wanted) \
  do {                                     \
  } while (0)
#endif

#define VN_CHECK_ON_LOOP(loop) VN_CHECK_THREAD((loop).IsLoopThread(), (loop).Ident())
