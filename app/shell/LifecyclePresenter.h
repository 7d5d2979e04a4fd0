#pragma once
// The application's life after the terms gate: start-up (state, window, subscriptions to the
// hub's events, timers, the hub, the launch source), the continuity timer's gap, sleep and
// wake, the updater's relaunch, and quitting with its orderly teardown. The presenter drives
// the lifecycle controller's timers and keeps what start-up started until the teardown
// undoes it.
//
// Threads: the main thread only (the host gate it installs runs on the hub's threads and
// reaches only the chat session). Ownership: the shell owns the presenter and hands it its
// state, its UI model and its area controllers and presenters, which outlive it; the hooks
// reach the shell's user defaults, hub module, chat session and window. The chat session's
// way into the window (the bridge made at start-up) goes with the presenter at the latest.
#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/ViewSettings.h"

class Model;
class QUrl;
class RDCServer;
class HyperlinkTextFieldDelegate;
struct AppDelegateState;
namespace platform::ui {
class UserDefaults;
}
namespace kelmark::vn2::chat {
class Session;
class SessionUiBridge;
}

namespace vn::app {

class LifecycleController;
class PermissionStripController;
class QuickConnectPresenter;
class SessionPresenter;
class StatusPresenter;
class WorkspaceController;

class LifecyclePresenter final : public QObject {
 public:
  struct Areas {
    WorkspaceController& workspace;
    LifecycleController& lifecycle;
    PermissionStripController& strip;
    StatusPresenter& status;
    SessionPresenter& session;
    QuickConnectPresenter& quickConnect;
  };
  struct Hooks {
    std::function<platform::ui::UserDefaults&()> defaults;
    HubModuleRef hubModule;
    // The chat session; needed from start-up on.
    ChatSessionRef chatSession;
    // The chat session handed in, null before the terms were accepted (the teardown and
    // sleep then have none to log out).
    std::function<kelmark::vn2::chat::Session*()> handedChatSession;
    // This computer's host service (made on first use); may be empty.
    std::function<std::shared_ptr<RDCServer>()> hostServer;
    // Opens a link of the permission strip's texts in the browser.
    std::function<void(const QUrl&)> openUrl;
    // The shell's own main window made and set up before it is shown (start-up with no
    // window handed in).
    std::function<void()> buildMainWindow;
    std::function<void()> tuneControls;
    // Saves the main window's frame (at exit).
    std::function<void()> saveWindowFrame;
  };

  LifecyclePresenter(AppDelegateState& state, std::shared_ptr<Model> model, Areas areas, Hooks hooks,
                     QObject* parent = nullptr);
  ~LifecyclePresenter() override;

  // Start-up after the terms gate: state, window, subscriptions, timers, hub, launch source.
  // args are the program's arguments after its own path.
  void applicationDidFinishLaunching(const std::vector<std::string>& args);
  // Sleep, wake and the continuity timer's tick.
  void willSleep();
  void didWake();
  void continuityTimerFired();
  // Quitting: asks first in quick mode while a customer is connected (confirmHook, when
  // set, answers in place of the dialog).
  bool confirmTermination();
  std::function<bool()> confirmHook;
  // Asks to quit (askFirst: confirmTermination first; a termination signal does not ask):
  // false when the operator cancelled. Otherwise the teardown runs from the main queue and
  // done runs once, after the teardown or at the latest after fallbackMs.
  bool requestTermination(std::function<void()> done, int fallbackMs = 10000, bool askFirst = true);
  // The last step before exit: the window's frame saved, "FirstRun" NO, the hub's threads
  // joined, the chat bridge released.
  void applicationWillTerminate();
  // Before the updater relaunches the program: the last link kept for the new process, and
  // the session it names left open for that process to resume (quitting then neither ends
  // a quick-connect session nor renews its customer's link). updaterRelaunchFailed undoes
  // both when the new process could not be started.
  void updaterWillRelaunch();
  void updaterRelaunchFailed();
  // The chat session's way into the window goes (at exit, or when the shell goes first).
  void releaseChatBridge();
  // Who may drive this computer may have changed (an answer given here, the chat server's
  // operator statuses): the host service, once start-up's gate handed it its input gate,
  // asks that gate again for every viewer and lets go at once of what the refused ones
  // hold down, without waiting for their next event.
  void hostControlChanged();

 private:
  struct GatedHost;
  void closeSession();   // chat session logout and hub connection closed
  void replayLastUrl();  // after a continuity gap or a wake-up
  void teardown();

  AppDelegateState& state_;
  std::shared_ptr<Model> model_;
  Areas areas_;
  Hooks hooks_;
  bool hubStarted_ = false;
  // Set while a teardown waits for its reply; the first reply runs it, the second finds it gone.
  std::function<void()> terminationReply_;
  // The chat session's way into the window, registered at start-up.
  std::shared_ptr<kelmark::vn2::chat::SessionUiBridge> bridge_;
  // Opens the links of the permission strip's texts.
  std::shared_ptr<HyperlinkTextFieldDelegate> links_;
  // The host service given its input gate, shared with the hub's gate (set on a hub thread).
  std::shared_ptr<GatedHost> gatedHost_;
  // Set while an update relaunches the program: the new process resumes the session, so
  // quitting leaves it open (a quick-connect session is not ended, its link not renewed).
  bool keepSession_ = false;
};

}  // namespace vn::app
