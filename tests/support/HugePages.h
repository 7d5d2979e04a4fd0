#pragma once
// Whether memory was advised to be backed by huge pages: the advice is what the program
// asks for; whether the kernel then finds free huge pages is the machine's affair.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vn::test {

// Whether the kernel gives huge pages to memory that asks for them (transparent huge pages
// not "[never]").
inline bool HugePagesOnRequest() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  return std::getline(in, line) && line.find("[never]") == std::string::npos;
}

// Whether the mapping of this process that holds `address` is advised to use huge pages
// (its VmFlags in /proc/self/smaps hold "hg"); false when it is not or cannot be told.
inline bool AdvisedHugePages(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = at >= begin && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return (line + " ").find(" hg ") != std::string::npos;
  }
  return false;
}

}  // namespace vn::test
