#pragma once
// What the main window's progress bar counts: the remote windows' running file operations
// (the window's behaviour itself is WindowBehaviourPresenter's).
//
// Threads: the main thread only. Ownership: WindowProgress is a child of the window
// behaviour's presenter.
#include <QObject>

#include <cstdint>
#include <functional>

#include "rdc/viewer/RDCWindow.h"

class AppDelegate;

namespace vn::app {

// Running remote-window operations. A finish with none running leaves the count at 0.
class OperationCount {
 public:
  // True when the count went from 0 to 1.
  bool start() { return ++count_ == 1; }
  // True when this finish ended the last running operation.
  bool finish() {
    if (count_ == 0) return false;
    return --count_ == 0;
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Counts the remote windows' running operations: running(true) at every start (the bar
// shows and its animation restarts), running(false) when the last one finished; counted
// gets the count after every change.
class WindowProgress final : public QObject, public RDCWindowDelegate {
 public:
  WindowProgress(std::function<void(bool running)> running, std::function<void(uint64_t count)> counted,
                 QObject* parent);
  void rdcWindowStartsOperation(RDCWindow* window) override;
  void rdcWindowFinishedOperation(RDCWindow* window) override;
  uint64_t count() const { return count_.count(); }

 private:
  std::function<void(bool)> running_;
  std::function<void(uint64_t)> counted_;
  OperationCount count_;
};

}  // namespace vn::app
