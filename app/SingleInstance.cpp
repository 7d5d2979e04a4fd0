#include "app/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "hubmodule/shared/common/Core/Logging.h"

namespace vn::app {

QString SingleInstance::SocketPath() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty() || !QFileInfo(dir).isDir()) return {};
  return QDir(dir).filePath("veltrane-operator.sock");
}

SingleInstance::SingleInstance(QString socketPath, int timeoutMs) : path_(std::move(socketPath)), timeoutMs_(timeoutMs) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();  // removes the socket file
}

bool SingleInstance::sendToRunning(const QString& argument) {
  if (path_.isEmpty()) return false;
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
  handler_ = std::move(handler);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path_)) {
    // Nobody answered on the file (sendToRunning failed first), so it is stale.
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
