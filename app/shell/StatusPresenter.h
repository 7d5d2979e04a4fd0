#pragma once
// Status and errors: the application status and the page it selects, the error page and
// what its button does (retry, account page, update check, copy the message), and the
// coalesced reload step through which the chat session's events reach the window (header,
// chat list, writability, the node placeholders, the banner and the strip).
//
// Threads: the main thread only. Ownership: the shell owns the presenter and hands it its
// state, its UI model and its area controllers, which outlive the presenter; the hooks
// reach the shell's own operations and collaborators (the chat session, the launch flow,
// quick connect, the browser, the updater).
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QUrl;
class Model;
struct AppDelegateState;
namespace kelmark::vn2::chat {
class Session;
}

namespace vn::app {

class AccessPresenter;
class ChatPanelController;
class LifecycleController;
class PermissionStripController;
class ReloadCoalescer;
class StatusPagesController;
class ToolbarController;
class WorkspaceController;
enum class ErrorAction;

class StatusPresenter {
 public:
  // The areas the status touches.
  struct Areas {
    StatusPagesController& pages;
    ToolbarController& toolbar;
    PermissionStripController& strip;
    ChatPanelController& chatPanel;
    LifecycleController& lifecycle;
    WorkspaceController& workspace;
    AccessPresenter& access;
  };
  // What the status asks of the rest of the shell.
  struct Hooks {
    std::function<void()> reloadLayout;
    std::function<void(const std::string& userId, const std::string& nodeId, int64_t monitorId)> switchMonitor;
    std::function<void()> reloadMonitorsMenu;
    std::function<kelmark::vn2::chat::Session&()> chatSession;
    // Retry: the hub connection closed and the last link processed again; without a last
    // link, the quick-connect wizard started.
    std::function<void(const std::string& url)> reconnect;
    std::function<void()> startQuickConnectWizard;
    // The customer went away in quick mode: the completed screen and a fresh customer link.
    std::function<void()> quickCustomerGone;
    std::function<void(const QUrl&)> openUrl;
    // Ends the application.
    std::function<void()> terminate;
    // Asks the updater for a check (foreground: with its own window); false without one.
    std::function<bool(bool foreground)> updateCheck;
  };

  StatusPresenter(AppDelegateState& state, Model& model, Areas areas, Hooks hooks);
  ~StatusPresenter();
  StatusPresenter(const StatusPresenter&) = delete;
  StatusPresenter& operator=(const StatusPresenter&) = delete;

  // Stores the application status and selects its page ("logging"/"connecting" Loading,
  // "idle"/"connected" Ready, "error" Error, anything else keeps the page).
  void setStatus(const std::string& status);
  // Shows the error page for the code; the status stays as it is.
  void setError(const std::string& code);
  // Coalesces reload requests of the chat session (flag bits: 1 user information and
  // deletions, 2 chat status, 4 a message, 0x80000000 attention) into one step 30 ms after
  // the last request.
  void reloadData(int32_t flags);
  // The shown customer's chat is ready or under remote control; and its message field
  // has text besides.
  bool canWriteMessages() const;
  bool canSendMessages() const;
  // What the error page's button does.
  void runErrorAction(ErrorAction action);
  // The update-check entry (and the error page's update button): a foreground check of the
  // updater; without one, the download page of the last link's server (openDownloadUrl).
  void checkForUpdates();
  // Opens the download page of the last link's server with its token ("https://<server>/
  // builds/?token=…") and quits; nothing without a last link or with an unusable server.
  void openDownloadUrl();

 private:
  // The reload step with the union of the flags, and its chat-status part.
  void reloadStep(int32_t flags);
  void statusStep(const std::string& chatStatus);
  void retryConnect();
  void copyErrorToClipboard();
  void openAccountAndQuit();
  void openUrlAndQuit(const QUrl& url);

  AppDelegateState& state_;
  Model& model_;
  Areas areas_;
  Hooks hooks_;
  std::unique_ptr<ReloadCoalescer> reload_;
};

}  // namespace vn::app
