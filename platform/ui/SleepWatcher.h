#pragma once
// Sleep and wake of the computer, from logind's "PrepareForSleep" signal (true before a
// suspend, false after the resume). Only signals sent by the owner of the bus name
// "org.freedesktop.login1" count; the same signal from any other peer is ignored.
//
// Threads: the thread that made the watcher (the main thread); the handler runs there.
// Ownership: the caller owns the watcher; the handler is called while it lives.
#include <QDBusConnection>
#include <QObject>

#include <functional>

namespace platform::ui {

class SleepWatcher : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(bool sleeping)>;

  // bus: the system bus in the program (QDBusConnection::systemBus()); tests pass a
  // private bus. valid() is false when the bus could not be watched.
  SleepWatcher(QDBusConnection bus, Handler handler, QObject* parent = nullptr);
  bool valid() const { return valid_; }

 private slots:
  void prepareForSleep(bool sleeping);

 private:
  Handler handler_;
  bool valid_ = false;
};

}  // namespace platform::ui
