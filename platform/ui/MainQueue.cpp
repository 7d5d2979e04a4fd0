#include "platform/ui/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <memory>
#include <semaphore>

#include "hubmodule/shared/common/Core/Logging.h"

#if defined(__SANITIZE_THREAD__)
#define VN_ANNOTATE_HANDOVER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VN_ANNOTATE_HANDOVER 1
#endif
#endif
#if defined(VN_ANNOTATE_HANDOVER)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::ui {

namespace {

#if defined(VN_ANNOTATE_HANDOVER)
// Qt's posted-event queue takes one lock for every post and every delivery, so whatever a
// thread did before it posted happens before any work the main thread runs or drops later.
// Qt's own code is not instrumented: the thread sanitizer learns of that order from these
// marks on one address standing for the queue.
char queueMark;
void MarkPosted() { __tsan_release(&queueMark); }
void MarkTaken() { __tsan_acquire(&queueMark); }
#else
void MarkPosted() {}
void MarkTaken() {}
#endif

// The work on its way through the queue. Its last move is into Qt's queued call, so the
// release comes after every write of the posting thread; the main thread acquires before it
// runs the work. Qt holds the queued call by a count that the posting thread also holds for
// a moment, so the work may be destroyed on either thread: after running it the main thread
// releases again, and whoever destroys it, run or unrun (the receiver went, or the queue was
// discarded at exit), acquires first.
class Handover {
 public:
  explicit Handover(MainQueue::Work work) : work_(std::move(work)) {}
  Handover(const Handover& other) : work_(other.work_) { MarkPosted(); }
  Handover(Handover&& other) noexcept : work_(std::move(other.work_)) { MarkPosted(); }
  Handover& operator=(const Handover&) = delete;
  Handover& operator=(Handover&&) = delete;
  ~Handover() { MarkTaken(); }

  void operator()() {
    MarkTaken();
    if (work_) work_();
    MarkPosted();
  }

 private:
  MainQueue::Work work_;
};

}  // namespace

bool MainQueue::IsMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

bool MainQueue::Post(Work work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    TLOG.Error("no application object: work dropped");
    return false;
  }
  // Queued invocations on one receiver are delivered in the order they were posted.
  return QMetaObject::invokeMethod(app, Handover(std::move(work)), Qt::QueuedConnection);
}

bool MainQueue::PostAndWait(Work work, int timeoutMs) {
  if (IsMainThread()) {
    work();
    return true;
  }
  // Qt's blocking queued connection has no time-out: wait on a semaphore instead. The
  // semaphore is shared with the queued work, which may run after the caller gave up.
  auto done = std::make_shared<std::binary_semaphore>(0);
  bool posted = Post([work = std::move(work), done] {
    work();
    done->release();
  });
  if (!posted) return false;
  if (done->try_acquire_for(std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs))) return true;
  TLOG.Warning("main thread did not run the work within %d ms", timeoutMs);
  return false;
}

}  // namespace platform::ui
