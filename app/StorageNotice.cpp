/*
 * Turns failed writes, reported from whatever thread hit them, into warning boxes on the main
 * thread. The constructor registers a handler that does nothing but queue a call to Show, which
 * writes the line to stderr and the log and then opens a non-modal box. The state sits behind a
 * shared pointer so that a queued call can find out whether its owner still exists.
 */
#include "app/StorageNotice.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/Localizer.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/ui/ThreadCheck.h"

namespace vn::app {

QString StorageNoticeText(const std::string& folder, platform::prefs::WriteKind kind) {
  const char* key = kind == platform::prefs::WriteKind::Log ? "IDS_STORAGE_FULL_LOG" : "IDS_STORAGE_FULL_SETTINGS";
  return Localizer::text(key).replace("{folder}", QString::fromStdString(folder));
}

struct StorageNotice::State {
  // Main thread only.
  void Show(const std::string& folder, platform::prefs::WriteKind kind, int error) {
    VN_CHECK_MAIN_THREAD();
    const QString text = StorageNoticeText(folder, kind);
    // An error of 0 carries no errno to describe, so a fixed text takes the place of strerror.
    const std::string reason = error != 0 ? std::strerror(error) : "write failed";
    const std::string line = text.toStdString() + " (" + reason + ")";
    std::fprintf(stderr, "storage: %s\n", line.c_str());
    TLOG.Error("Storage: %s", line.c_str());
    auto* box = new QMessageBox(QMessageBox::Warning, Localizer::text("IDS_STORAGE_FULL_TITLE"), text,
                                QMessageBox::Ok, window.data());
    box->setObjectName("storageNotice");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
    box->raise();
    box->activateWindow();
    boxes.push_back(box);
  }

  std::vector<QPointer<QMessageBox>> boxes;  // closed ones are gone (null)
  QPointer<QWidget> window;                  // the main window, null until set and once gone
};

StorageNotice::StorageNotice() : state_(std::make_shared<State>()) {
  // The handler holds a weak pointer: a report still queued when the destructor runs finds the
  // state gone and shows nothing.
  std::weak_ptr<State> weak = state_;
  platform::prefs::SetWriteFailureHandler([weak](const std::string& folder, platform::prefs::WriteKind kind,
                                                 int error) {
    // Any thread, maybe inside a log call: only post.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [weak, folder, kind, error] {
          if (auto state = weak.lock()) state->Show(folder, kind, error);
        },
        Qt::QueuedConnection);
  });
}

void StorageNotice::setWindow(QWidget* window) { state_->window = window; }

StorageNotice::~StorageNotice() {
  platform::prefs::SetWriteFailureHandler(nullptr);
  // Boxes already closed, or destroyed with the main window, are null here, and deleting null does
  // nothing.
  for (auto& box : state_->boxes) delete box.data();  // still open at quit
}

}  // namespace vn::app
