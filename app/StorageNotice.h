#pragma once
// Tells the operator when a folder of the program stops taking writes (a full disk): the
// settings folder (new choices are not saved, the earlier settings stay as they were) or
// the logs folder (the log stops). One notice per folder, again only after a write there
// succeeded in between (platform/prefs/WriteFailures.h decides that); each also goes to the
// log and to the standard error stream, one of which can still be written.
//
// Threads: made and destroyed on the main thread, before the log is set up and after the
// shell is gone; writers report on any thread and the notice follows on the main thread.
// Ownership: main() owns it; the notices are message boxes that delete themselves when
// closed, and go with this object (or with the main window they belong to) when still open.
#include <QPointer>
#include <QString>

#include <memory>
#include <string>

#include "platform/prefs/WriteFailures.h"

class QWidget;

namespace vn::app {

// The notice's text for a folder and what stopped there (also written to the log).
QString StorageNoticeText(const std::string& folder, platform::prefs::WriteKind kind);

class StorageNotice {
 public:
  StorageNotice();
  ~StorageNotice();
  StorageNotice(const StorageNotice&) = delete;
  StorageNotice& operator=(const StorageNotice&) = delete;

  // The main window, once there: later notices are its dialogs, kept above it by the window
  // manager (a window of their own, it covered them whenever it came to the front). Until
  // then, and after it went, they are windows of their own.
  void setWindow(QWidget* window);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vn::app
