#pragma once
// A shell of one test: made with what the test hands it (user defaults, hooks, the hub
// module, chat session and model, …); destroyed when the test resets it or ends, with the
// main window it made (a window the test made and handed in stays the test's). On the main
// thread; a test may hold several side by side.
#include <memory>
#include <utility>

#include "app/AppDelegate.h"

namespace vn::test {

class TestShell {
 public:
  TestShell() = default;
  explicit TestShell(AppDelegate::Collaborators collaborators) { make(std::move(collaborators)); }
  ~TestShell() { reset(); }
  TestShell(const TestShell&) = delete;
  TestShell& operator=(const TestShell&) = delete;

  // A new shell; the one made before, if any, goes first.
  AppDelegate& make(AppDelegate::Collaborators collaborators = {}) {
    reset();
    app_ = std::make_unique<AppDelegate>(std::move(collaborators));
    return *app_;
  }
  void reset() { app_.reset(); }

  explicit operator bool() const { return app_ != nullptr; }
  AppDelegate& operator*() const { return *app_; }
  AppDelegate* operator->() const { return app_.get(); }

 private:
  std::unique_ptr<AppDelegate> app_;
};

}  // namespace vn::test
