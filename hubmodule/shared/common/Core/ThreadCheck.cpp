/*
 * Prints where a failed thread check happened and the calling thread's operating-system name, then
 * aborts, so control never returns to the code that failed it.
 */
#include "hubmodule/shared/common/Core/ThreadCheck.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace tarvik::Core {

void ThreadCheckFailed(const char* wanted, const char* function, const char* file, int line) {
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::fprintf(stderr, "%s:%d: %s runs on thread \"%s\", not on %s\n", file, line, function, name,
               wanted ? wanted : "its thread");
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarvik::Core
