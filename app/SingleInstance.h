#pragma once
// One running instance per user. The first start listens on a local socket file in
// $XDG_RUNTIME_DIR (user-only access, a stale file from a crashed run is removed); a
// later start connects, hands over its first argument (empty: show the window) and exits.
// One message (app/InstanceMessage.h) per connection, read within a time-out.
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

  explicit SingleInstance(QString socketPath, int timeoutMs = 2000);
  ~SingleInstance() override;

  // Sends the argument to a running instance: true when one is running (an argument
  // over the message limit is then dropped with a log line), false when none answers.
  bool sendToRunning(const QString& argument);
  // Becomes the running instance; false when the socket cannot be made.
  bool listen(Handler handler);

 private:
  void accept();
  QString path_;
  int timeoutMs_;
  Handler handler_;
  QLocalServer* server_ = nullptr;
};

}  // namespace vn::app
