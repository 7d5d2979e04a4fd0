#include "app/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"

namespace vn::app {

QString SingleInstance::SocketPath() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty() || !QFileInfo(dir).isDir()) return {};
  return QDir(dir).filePath("veltrane-operator.sock");
}

SingleInstance::SingleInstance(QString socketPath, int timeoutMs, int startWaitMs)
    : path_(std::move(socketPath)), timeoutMs_(timeoutMs), startWaitMs_(startWaitMs) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();  // removes the socket file
  if (lockFd_ >= 0) ::close(lockFd_);  // and with it the lock
}

bool SingleInstance::lock() {
  if (locked_) return true;
  if (lockFd_ < 0) {
    const QByteArray file = (path_ + ".lock").toLocal8Bit();
    // Close-on-exec: a program this one starts (a browser, the next version) must not keep
    // the lock after this process ends.
    lockFd_ = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
      TLOG.Warning("single instance: no lock file %s (%s); starts are not serialised", file.constData(),
                   std::strerror(errno));
      locked_ = true;
      return true;
    }
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return false;
  locked_ = true;
  return true;
}

bool SingleInstance::sendToRunning(const QString& argument) {
  if (path_.isEmpty()) return false;
  if (lock()) {
    // Nobody else holds the lock, so no instance runs (a socket file left is stale).
    // Without a lock file only an answer on the socket tells.
    return lockFd_ < 0 && deliver(argument);
  }
  // Another start holds the lock: it runs, or is starting and listens shortly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startWaitMs_);
  while (!deliver(argument)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      TLOG.Error("single instance: the running instance does not answer; this start ends without handing over");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool SingleInstance::deliver(const QString& argument) {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(timeoutMs_)) return false;
  // An instance runs: the answer is true from here on, so this process never takes over
  // its socket, even when the message cannot be delivered.
  std::string frame = InstanceMessageReader::Encode(argument.toStdString());
  if (frame.size() > 4 + InstanceMessageReader::kMaxMessage) {
    TLOG.Error("single instance: argument of %zu bytes is too long to forward", frame.size() - 4);
    return true;
  }
  socket.write(frame.data(), static_cast<qint64>(frame.size()));
  if (socket.waitForBytesWritten(timeoutMs_)) {
    // The running instance closes the connection once it has read the message.
    socket.waitForDisconnected(timeoutMs_);
  }
  return true;
}

bool SingleInstance::listen(Handler handler) {
  if (path_.isEmpty()) return false;
  if (!lock()) {
    TLOG.Error("single instance: another start holds %s.lock", path_.toUtf8().constData());
    return false;
  }
  handler_ = std::move(handler);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path_)) {
    // This process holds the lock, so the file is stale.
    QLocalServer::removeServer(path_);
    if (!server_->listen(path_)) {
      TLOG.Error("single instance: cannot listen on %s", path_.toUtf8().constData());
      return false;
    }
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
  return true;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    auto reader = std::make_shared<InstanceMessageReader>();
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket, reader] {
      QByteArray bytes = socket->readAll();
      auto state = reader->feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
      if (state == InstanceMessageReader::State::NeedMore) return;
      if (state == InstanceMessageReader::State::Complete && handler_)
        handler_(QString::fromStdString(reader->text()));
      socket->disconnectFromServer();
    });
    timer->start(timeoutMs_);
  }
}

}  // namespace vn::app
