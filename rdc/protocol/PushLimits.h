#pragma once
// The bounds on files a peer pushes unasked (a host's push to a viewer, a viewer's push to
// the host) and the count of one such transfer against them. What is pushed lands in the
// received-files folder, whose file system is often in memory, so one transfer may take only
// so many bytes and files, paths only so deep, and must leave a margin of free space there.
//
// A PushCount belongs to one transfer; its owner serialises access (the receiving side
// counts under its file lock). Nothing here reads or writes the files themselves.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelmark::rdc::protocol {

struct PushLimits {
  uint64_t bytes = 1ull << 30;         // content of all the transfer's files
  uint64_t files = 10000;
  size_t depth = 32;                   // path elements of one file ("docs/a.txt": 2)
  uint64_t freeMargin = 128ull << 20;  // free space the writes must leave in the folder's file system
};

class PushCount {
 public:
  explicit PushCount(const PushLimits& limits = {}) : limits_(limits) {}

  // Counts one more file at the relative path; "" when it fits, else why the transfer is
  // past a bound ("more than 5 files", "a path deeper than 4 folders"), counting nothing.
  std::string AddFile(const std::string& path);
  // Counts `size` more bytes written into `folder`; "" when they fit and leave the margin
  // free there, else why not ("more than 64 KiB", "too little free space left in <folder>"),
  // counting nothing.
  std::string AddBytes(uint64_t size, const std::string& folder);

  uint64_t Files() const { return files_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  PushLimits limits_;
  uint64_t files_ = 0;
  uint64_t bytes_ = 0;
};

// Why a transfer with a file under way is refused when one of the connection's transports
// fails: what the sender had put into that transport is lost, and the chunks that follow
// over the others would make a file with a hole that looks whole.
inline constexpr const char kPushCutReason[] = "the connection broke during the transfer";

// Path elements of a relative path ("docs/deep/b.bin": 3).
size_t PathDepth(const std::string& path);
// The bytes this user may still write in the folder's file system; the most there is when
// that cannot be told (the writes then fail on their own).
uint64_t FreeBytes(const std::string& folder);
// A byte count for people: "64 KiB", "1024 MiB", "1000 bytes".
std::string SizeText(uint64_t bytes);

}  // namespace kelmark::rdc::protocol
