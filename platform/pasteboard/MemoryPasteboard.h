#pragma once
// A pasteboard in memory: the same semantics as the system one, for tests and for running
// without a desktop. WriteForeign stands in for another program writing the clipboard.
// Thread-safe.
#include <functional>
#include <mutex>

#include "platform/pasteboard/Pasteboard.h"

namespace platform::pasteboard {

class MemoryPasteboard : public Pasteboard {
 public:
  int64_t ChangeCount() override;
  bool WriteText(const std::string& utf8) override;
  bool WriteImage(const Image& image) override;
  bool WriteFileUrls(const std::vector<std::string>& paths) override;
  bool AddFileUrls(const std::vector<std::string>& paths) override;
  bool Read(unsigned what, Contents& out) override;

  // Another program replaces the clipboard with these contents (marker as given).
  void WriteForeign(const Contents& contents);
  // Everything on the pasteboard now.
  Contents Peek();
  // Runs once, right after the next write of this program that succeeds, on the writing
  // thread (another program copying at once, before a watcher has looked).
  void AfterNextOwnWrite(std::function<void()> then);
  // While set, every write of this program fails and changes nothing.
  void SetFailWrites(bool fail);
  // Number of writes of this program (including AddFileUrls) that succeeded.
  int WriteCount();
  // The change count the last Read saw (a watcher reads once per change it notices).
  int64_t LastReadChangeCount();

 private:
  bool Replace(Contents contents);

  std::mutex mutex_;
  Contents contents_;
  int64_t count_ = 0;
  int writes_ = 0;
  int64_t lastRead_ = -1;
  bool fail_ = false;
  std::function<void()> afterOwnWrite_;
};

std::shared_ptr<MemoryPasteboard> CreateMemoryPasteboard();

}  // namespace platform::pasteboard
