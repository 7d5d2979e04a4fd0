#include "app/AppDelegate.h"

#include "platform/ui/ThreadCheck.h"

AppDelegate& AppDelegate::Shared() {
  // Made on first use on the main thread; lives until the process exits.
  VN_CHECK_MAIN_THREAD();
  static AppDelegate* shared = new AppDelegate();
  return *shared;
}

AppDelegate::AppDelegate() : state_(AppDelegateState::Current()) {}
