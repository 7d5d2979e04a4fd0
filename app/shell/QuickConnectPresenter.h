#pragma once
// Quick connect: the wizard screens, the end of a session (File > End Session and the
// toolbar's button), and the quick-connect backend, whose status reaches the wizard or the
// error page on the main queue.
//
// Threads: the main thread; the backend's status callbacks come from its own thread and
// continue on the main queue while the presenter lives. Ownership: the shell owns the
// presenter and hands it its state, its UI model, the wizard's controller and the status
// and session presenters, which outlive it; the backend is borrowed (none: the wizard gets
// no link).
#include <QObject>

#include <functional>
#include <memory>

#include "app/shell/ViewSettings.h"

class Model;
struct AppDelegateState;
struct QuickConnectActions;
namespace kelmark::vn2::chat {
class Backend;
}

namespace vn::app {

class QuickConnectController;
class QuickConnectTarget;
class SessionPresenter;
class StatusPresenter;

class QuickConnectPresenter final : public QObject {
 public:
  struct Areas {
    QuickConnectController& screens;
    StatusPresenter& status;
    SessionPresenter& session;
  };
  struct Hooks {
    ChatSessionRef chatSession;
    std::function<void()> reloadLayout;
    // Quitting asks first in quick mode while a customer is connected.
    std::function<bool()> confirmEnd;
    std::function<void()> quit;
  };

  QuickConnectPresenter(AppDelegateState& state, Model& model, kelmark::vn2::chat::Backend* backend, Areas areas,
                        Hooks hooks);
  ~QuickConnectPresenter() override;

  // The operator ends the session: outside quick mode the application quits (as closing the
  // window does); in quick mode, once confirmed, the completed screen and the end of the
  // chat session's quick session.
  void endSession();
  // Quick mode with the wizard, and the backend started. Also Retry with no link.
  void startWizard();
  void showCompletedWizard();
  // The backend: a fresh customer link (the one given out is retired) and the close; both
  // do nothing without a backend.
  void refreshToken();
  void close();
  // What the wizard's links and buttons do.
  QuickConnectActions actions();

 private:
  QuickConnectTarget& target();

  AppDelegateState& state_;
  Model& model_;
  kelmark::vn2::chat::Backend* backend_;
  Areas areas_;
  Hooks hooks_;
  std::unique_ptr<QuickConnectTarget> target_;
};

}  // namespace vn::app
