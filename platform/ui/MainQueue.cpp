#include "platform/ui/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <memory>
#include <semaphore>

#include "hubmodule/shared/common/Core/Logging.h"

namespace platform::ui {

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
  return QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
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
