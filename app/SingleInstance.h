#pragma once
// One running instance per user. The first start takes a lock on a file next to a local
// socket file in $XDG_RUNTIME_DIR (both user-only; the lock goes with the process, so a
// crashed run leaves none) and listens on the socket (a stale socket file is removed); a
// later start finds the lock taken, connects, hands over its first argument (empty: show
// the window) and exits. Two starts at the same moment cannot both run: the one without
// the lock waits for the other's socket. One message (app/InstanceMessage.h) per
// connection, read within a time-out.
//
// Threads: the main thread (Qt's local socket classes). Ownership: the owner keeps the
// SingleInstance; messages arrive through the callback while it lives.
#include <QObject>
#include <QString>

#include <functional>

#include "app/InstanceMessage.h"

class QLocalServer;

namespace vn::app {

class SingleInstance : public QObject {
 public:
  using Handler = std::function<void(const QString& argument)>;

  // The socket file for this user ("" when $XDG_RUNTIME_DIR is unset or not a folder).
  static QString SocketPath();

  // timeoutMs bounds each connection's exchange; a start that finds the lock taken waits
  // up to startWaitMs for the lock's holder to listen.
  explicit SingleInstance(QString socketPath, int timeoutMs = 2000, int startWaitMs = 15000);
  ~SingleInstance() override;

  // Sends the argument to a running instance: true when one is running or starting (an
  // argument over the message limit, or one the holder of the lock never takes, is then
  // dropped with a log line), false when this start took the lock and is to run.
  bool sendToRunning(const QString& argument);
  // Becomes the running instance; false when another holds the lock or the socket cannot
  // be made.
  bool listen(Handler handler);

 private:
  // Takes the lock (kept until this object goes): false when another process holds it.
  // Without a lock file (it cannot be made) every start counts as the first, as before.
  bool lock();
  // One attempt to hand the argument over: true when an instance answered.
  bool deliver(const QString& argument);
  void accept();
  QString path_;
  int timeoutMs_;
  int startWaitMs_;
  int lockFd_ = -1;
  bool locked_ = false;
  Handler handler_;
  QLocalServer* server_ = nullptr;
};

}  // namespace vn::app
