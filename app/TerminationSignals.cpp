/*
 * Carries signals out of handler context through a pipe: OnSignal writes one byte, the notifier
 * wakes the event loop, and readPipe passes the number to the callback. The pipe is file-wide
 * because a plain signal handler gets no user data, and g_pipe[0] also marks whether an instance
 * exists.
 */
#include "app/TerminationSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/ui/ThreadCheck.h"

namespace vn::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
int g_pipe[2] = {-1, -1};

// Async-signal-safe: one write, errno kept for the interrupted code.
void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void SetHandler(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

std::unique_ptr<TerminationSignals> TerminationSignals::Install(std::function<void(int)> onSignal) {
  VN_CHECK_MAIN_THREAD();
  if (g_pipe[0] != -1) return nullptr;  // one instance at a time
  // Non-blocking at both ends: a full pipe cannot stall the handler, and the loop in readPipe ends
  // once the pipe is empty.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return nullptr;
  }
  std::unique_ptr<TerminationSignals> self(new TerminationSignals());
  self->onSignal_ = std::move(onSignal);
  self->notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, self.get());
  QObject::connect(self->notifier_, &QSocketNotifier::activated, self.get(), [s = self.get()] { s->readPipe(); });
  // Last, once pipe and notifier exist, so that a caught signal has somewhere to go.
  SetHandler(&OnSignal);
  return self;
}

TerminationSignals::~TerminationSignals() {
  // The default actions come back before the pipe closes; a signal arriving later then does not
  // write to a closed descriptor.
  SetHandler(SIG_DFL);
  delete notifier_;
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void TerminationSignals::readPipe() {
  unsigned char bytes[16];
  ssize_t n;
  while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0)
    for (ssize_t i = 0; i < n; ++i)
      if (onSignal_) onSignal_(bytes[i]);
}

}  // namespace vn::app
