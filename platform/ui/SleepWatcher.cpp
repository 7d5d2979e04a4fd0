#include "platform/ui/SleepWatcher.h"

namespace platform::ui {

SleepWatcher::SleepWatcher(QDBusConnection bus, Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
  // Naming the service makes the bus deliver only signals from the name's current owner.
  valid_ = bus.isConnected() &&
           bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

void SleepWatcher::prepareForSleep(bool sleeping) {
  if (handler_) handler_(sleeping);
}

}  // namespace platform::ui
