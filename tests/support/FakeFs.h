/*
 * Describe fills the callback table with captureless lambdas that find their FakeFs through the
 * context pointer. The node map is flat: keys are full paths, and a directory's children are found
 * by key prefix. Tests steer the callbacks through the public fields, which are read at call time.
 * The object must outlive the table and must not move, since the table holds its address and a
 * pointer into mountpoint_.
 */
#pragma once
// An in-memory file system behind KFS's callback table, with counters and injectable
// errors, for the server's tests. Reads may run on several threads at once while nothing
// else changes the nodes.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "rdc/nfs/Kfs.h"

namespace vn::test {

struct FakeNode {
  uint32_t type = KFS_REG;
  uint32_t mode = 0x644;
  std::string content;
  // UINT64_MAX means no override, so 0 can still be reported for a file that has content.
  uint64_t listedSize = UINT64_MAX;  // size reported, when not the content's
  int64_t mtime = 1000;
};

struct FakeFs {
  std::map<std::string, FakeNode> nodes{{"/", FakeNode{KFS_DIR, 0x755, "", UINT64_MAX, 1000}}};
  std::atomic<int> reads{0};  // counted on the server's reader threads
  // Create and remove read it without resetting it, so both keep failing until the test sets it
  // back to 0.
  int nextError = 0;            // stored as the error of the next failing callback
  int64_t shortRead = -1;       // when >= 0, reads return at most this many bytes
  bool failReads = false;
  // While set, reads wait (counted in waitingReads) until it is cleared.
  std::atomic<bool> holdReads{false};
  std::atomic<int> waitingReads{0};

  kfs_filesystem Describe(const std::string& mountpoint) {
    // Kept in a member because the table stores just the c_str(); another Describe call can
    // invalidate the pointer in an earlier table.
    mountpoint_ = mountpoint;
    kfs_filesystem fs{};
    fs.context = this;
    fs.mountpoint = mountpoint_.c_str();
    fs.statfs = [](const char*, uint64_t* f, uint64_t* t, int*, void*) {
      *f = 4096;
      *t = 8192;
      return true;
    };
    fs.getattr = [](const char* path, kfs_attr* a, int* error, void* ctx) {
      auto* self = static_cast<FakeFs*>(ctx);
      auto it = self->nodes.find(path);
      if (it == self->nodes.end()) return false;
      a->type = it->second.type;
      a->mode = it->second.mode;
      a->size = it->second.listedSize != UINT64_MAX ? it->second.listedSize : it->second.content.size();
      a->mtime = {it->second.mtime, 0};
      a->ctime = {it->second.mtime, 5};
      return true;
    };
    fs.read = [](const char* path, char* buf, uint64_t offset, uint64_t length, int*, void* ctx) -> int64_t {
      auto* self = static_cast<FakeFs*>(ctx);
      // Counted before the hold and the failure check, so held and failing reads are included.
      ++self->reads;
      if (self->holdReads) {
        ++self->waitingReads;
        while (self->holdReads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --self->waitingReads;
      }
      if (self->failReads) return -1;
      auto it = self->nodes.find(path);
      if (it == self->nodes.end()) return -1;
      const std::string& c = it->second.content;
      // Also keeps the subtraction below from wrapping when the offset lies past the end.
      if (offset >= c.size()) return 0;
      // With 10 bytes of content, offset 6 and length 100 give 4; a shortRead of 3 then cuts that
      // to 3.
      uint64_t n = std::min<uint64_t>(length, c.size() - offset);
      if (self->shortRead >= 0) n = std::min<uint64_t>(n, self->shortRead);
      std::memcpy(buf, c.data() + offset, n);
      return static_cast<int64_t>(n);
    };
    fs.create = [](const char* path, int* error, void* ctx) {
      auto* self = static_cast<FakeFs*>(ctx);
      if (self->nextError) {
        *error = self->nextError;
        return false;
      }
      // An existing node at this path is replaced by an empty regular file.
      self->nodes[path] = FakeNode{};
      return true;
    };
    fs.remove = [](const char* path, int* error, void* ctx) {
      auto* self = static_cast<FakeFs*>(ctx);
      if (self->nextError) {
        *error = self->nextError;
        return false;
      }
      return self->nodes.erase(path) == 1;
    };
    fs.readdir = [](const char* path, kfs_name_list* names, int*, void* ctx) {
      auto* self = static_cast<FakeFs*>(ctx);
      std::string dir = path;
      kfs_name_list_add(names, ".");
      kfs_name_list_add(names, "..");
      // The root already ends in a slash; a second one would match no key.
      std::string prefix = dir == "/" ? "/" : dir + "/";
      for (auto& [p, n] : self->nodes) {
        // The trailing slash keeps "/ab" out of a listing of "/a". The first test matters for the
        // root, whose own key starts with its prefix.
        if (p == dir || p.rfind(prefix, 0) != 0) continue;
        std::string rest = p.substr(prefix.size());
        // Direct children only: listing "/a", the key "/a/b" leaves "b" and is added, while
        // "/a/b/c" leaves "b/c" and is skipped.
        if (rest.find('/') == std::string::npos) kfs_name_list_add(names, rest.c_str());
      }
      return true;
    };
    fs.rename = [](const char* from, const char* to, int*, void* ctx) {
      auto* self = static_cast<FakeFs*>(ctx);
      auto it = self->nodes.find(from);
      if (it == self->nodes.end()) return false;
      self->nodes[to] = it->second;
      self->nodes.erase(from);
      return true;
    };
    return fs;
  }

 private:
  std::string mountpoint_;
};

}  // namespace vn::test
