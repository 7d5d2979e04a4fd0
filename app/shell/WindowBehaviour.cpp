// The progress counter of the remote windows' operations.
#include "app/shell/WindowBehaviour.h"

namespace vn::app {

WindowProgress::WindowProgress(std::function<void(bool)> running, std::function<void(uint64_t)> counted,
                               QObject* parent)
    : QObject(parent), running_(std::move(running)), counted_(std::move(counted)) {}

void WindowProgress::rdcWindowStartsOperation(RDCWindow*) {
  running_(true);
  count_.start();
  counted_(count_.count());
}

void WindowProgress::rdcWindowFinishedOperation(RDCWindow*) {
  const bool idle = count_.finish();
  counted_(count_.count());
  if (idle) running_(false);
}

}  // namespace vn::app
