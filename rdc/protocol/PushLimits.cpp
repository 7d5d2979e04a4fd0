/*
 * Counts one transfer's files and bytes against its bounds, refusing with a text before a counter
 * moves, so a refused call leaves the totals as they were.
 */
#include "rdc/protocol/PushLimits.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace kelmark::rdc::protocol {

std::string PushCount::AddFile(const std::string& path) {
  if (files_ >= limits_.files) return "more than " + std::to_string(limits_.files) + " files";
  if (PathDepth(path) > limits_.depth) return "a path deeper than " + std::to_string(limits_.depth) + " folders";
  ++files_;
  return {};
}

std::string PushCount::AddBytes(uint64_t size, const std::string& folder) {
  // Testing size first keeps the subtraction from wrapping: with a bound of 100 and 70 counted, 40
  // more fail since 70 > 60.
  if (size > limits_.bytes || bytes_ > limits_.bytes - size) return "more than " + SizeText(limits_.bytes);
  if (const uint64_t free = FreeBytes(folder); free < size || free - size < limits_.freeMargin)
    return "too little free space left in " + folder;
  bytes_ += size;
  return {};
}

size_t PathDepth(const std::string& path) {
  return 1 + static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

uint64_t FreeBytes(const std::string& folder) {
  struct statvfs v{};
  // The maximum lets AddBytes pass its margin test.
  if (folder.empty() || ::statvfs(folder.c_str(), &v) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

std::string SizeText(uint64_t bytes) {
  // Only whole multiples are shortened: 1.5 MiB gives "1536 KiB".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace kelmark::rdc::protocol
