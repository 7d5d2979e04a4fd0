/*
 * Remembers which folders are failing, so that a run of failed writes reaches the handler once and
 * a successful write ends the run.
 */
#include "platform/prefs/WriteFailures.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace platform::prefs {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string> failing;  // folders told of, with no successful write since
  std::shared_ptr<const WriteFailureHandler> handler;
  std::atomic<size_t> count{0};  // failing.size(), read without the lock
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: writers may report until exit
  return *r;
}

}  // namespace

void SetWriteFailureHandler(WriteFailureHandler handler) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.handler = handler ? std::make_shared<const WriteFailureHandler>(std::move(handler)) : nullptr;
}

void ReportWriteFailure(const std::filesystem::path& folder, WriteKind kind, int error) {
  Registry& r = TheRegistry();
  std::shared_ptr<const WriteFailureHandler> handler;
  const std::string name = folder.string();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // The handler is tested before the insert, so without one the folder is not marked as told. A
    // failed insert means that it was told already.
    if (!r.handler || !r.failing.insert(name).second) return;
    r.count = r.failing.size();
    // This shared copy keeps the handler alive after the unlock, even if another thread installs a
    // different one meanwhile.
    handler = r.handler;
  }
  if (handler) (*handler)(name, kind, error);
}

void ReportWriteSuccess(const std::filesystem::path& folder) {
  Registry& r = TheRegistry();
  if (r.count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(r.mutex);
  r.failing.erase(folder.string());
  r.count = r.failing.size();
}

}  // namespace platform::prefs
