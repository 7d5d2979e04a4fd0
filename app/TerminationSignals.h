#pragma once
// SIGTERM and SIGINT as an orderly quit: the signal handler only writes the signal's number
// to a pipe; a socket notifier on the main thread reads it and calls the callback there, so
// the callback may run the same teardown as the Quit command.
//
// Threads: made and destroyed on the main thread; the callback runs on the main thread.
// Ownership: one instance at a time; destroying it restores the default actions.
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vn::app {

class TerminationSignals final : public QObject {
 public:
  // Null when the pipe or a handler could not be set up (the signals then keep their
  // default actions).
  static std::unique_ptr<TerminationSignals> Install(std::function<void(int signal)> onSignal);
  ~TerminationSignals() override;

 private:
  TerminationSignals() = default;
  void readPipe();

  std::function<void(int)> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace vn::app
