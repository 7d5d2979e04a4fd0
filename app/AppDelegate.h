#pragma once
// AppDelegate: the one object of the application shell. It owns the main window, its
// menus, pages and timers, and carries the shared state of AppDelegateState. Its behaviour
// is split by topic over several source files (start-up and status pages, window and
// workspace, selection, toolbar and view settings, chat panel and quick connect); each file
// builds its own widgets and fills the outlets below that belong to it.
//
// Threads: the main (GUI) thread only; work from the hub module's and the chat session's
// threads reaches it through the main queue. Ownership: Shared() is made on first use and
// lives until the process exits; widgets are owned by their Qt parents, so the outlets are
// QPointers that read as null once a widget is gone.
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>

#include "app/AppDelegateState.h"

class QAction;
class QBoxLayout;
class QLabel;
class QMainWindow;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolBar;
class QWidget;
class HyperlinkTextField;
class PermissionStatusView;
class VNButton;
class VNProgress;
class VNTextField;
class VNChatViewPanel;
class QuickConnectViewController;
class QuickConnectCompletedViewController;

namespace platform::ui {
class UserDefaults;
}

class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  static AppDelegate& Shared();

  AppDelegateState& st() { return state_; }

  // --- Main window, toolbar and workspace --------------------------------------------
  QPointer<QMainWindow> window;
  QPointer<QStackedWidget> tabView;  // pages named "Loading", "Ready", "Error"
  QPointer<QWidget> remoteDesktopPlaceholderView;
  QPointer<QToolBar> toolbar;
  QPointer<QWidget> switchNodePlaceholderView;
  QPointer<QWidget> monitorSwitchesStackView;
  QPointer<QPushButton> splitModeButton;
  QPointer<QPushButton> settingsButton;
  QPointer<QPushButton> switchChatButton;
  QPointer<VNButton> rootRequestButton;
  QStringList toolbarItemIdentifiers;
  QPointer<QProgressBar> progressIndicator;  // stands in for the dock tile's bar
  QPointer<QWidget> permissionsStackView;
  QPointer<PermissionStatusView> screenRecordPermissionView;
  QPointer<PermissionStatusView> accessibilityPermissionView;
  QPointer<QWidget> needsHelpView;
  QPointer<HyperlinkTextField> needHelpTextField;

  // --- Menus ---------------------------------------------------------------------------
  QPointer<QAction> sessionMenuItem;
  QPointer<QMenu> viewMenu;
  QPointer<QAction> checkUpdatesMenuItem;
  QPointer<QAction> userGuideMenuItem;
  QPointer<QAction> fullscreenMenuItem;

  // --- Status and error pages ----------------------------------------------------------
  QPointer<VNProgress> statusLoadingProgress;
  QPointer<QLabel> statusTitleTextField;
  QPointer<QLabel> statusMessageTextField;
  QPointer<QLabel> errorTitleTextField;
  QPointer<QLabel> errorMessageTextField;
  QPointer<QPushButton> errorButton;

  // --- Remote-control request banner and status strip --------------------------------
  QPointer<QWidget> reqRCView;
  QPointer<QLabel> reqRCMsgTextField;
  QPointer<QPushButton> reqRCAcceptButton;
  QPointer<QPushButton> reqRCDenyButton;
  QPointer<QWidget> statusRCView;
  QPointer<QLabel> statusRCIconImageView;
  QPointer<QLabel> statusRCDescriptionTextField;
  QPointer<QPushButton> disconnectButton;
  QPointer<QWidget> horLine;

  // --- Chat panel ----------------------------------------------------------------------
  QPointer<QWidget> chatStackView;
  QPointer<QWidget> chatView;
  QPointer<QWidget> headerView;
  QPointer<QWidget> footerView;
  QPointer<QWidget> sendView;
  QPointer<QLabel> avatarImageView;
  QPointer<QLabel> nameTextField;
  QPointer<QLabel> descriptionTextField;
  QPointer<QLabel> elapsedTextField;
  QPointer<VNTextField> messageTextField;
  QPointer<QPushButton> sendButton;
  QPointer<QWidget> msgCountView;
  QPointer<QLabel> msgCountHeaderTextField;
  QPointer<QLabel> msgCountTextField;
  QPointer<VNChatViewPanel> chatPanel;  // the chat view and the message field's handling
  // Stores the chat toggle ("ChatEnabled" 1 or 0), drops the unread marker of
  // switchChatButton and lays the window out again.
  void switchChat();
  // A click on switchChatButton, as the menu item does it.
  void switchChatFromMenu();
  // The operator application's help page in the default browser.
  void showHelp();

  // --- Quick connect ---------------------------------------------------------------------
  QPointer<QuickConnectViewController> quickConnectViewController;
  QPointer<QuickConnectCompletedViewController> quickConnectCompletedViewController;
  // Quick mode with the wizard, and the backend started (its status reaches the wizard or
  // the error page on the main queue).
  void startQuickConnectWizard();
  void showQuickConnectWizard();
  void showQuickConnectCompleteWizard();
  // The first wizard screen, made on first use under parent (the workspace places it).
  QuickConnectViewController* makeQuickConnectViewController(QWidget* parent);
  // Where quick connect hands a failure code (the error page) and the launch link of the
  // operator's own session (launch-link processing); until the status pages and the launch
  // flow set them, both only log.
  std::function<void(const std::string&)> quickConnectShowError;
  std::function<void(const std::string&)> quickConnectProcessUrl;

  // --- Timers --------------------------------------------------------------------------
  QPointer<QTimer> continuityTimer;
  QPointer<QTimer> reloadTimer;
  QPointer<QTimer> rcTimer;
  QPointer<QTimer> progressTimer;
  QPointer<QTimer> resizeTimer;

  // --- Building the window -------------------------------------------------------------
  // Each builder makes the widgets of its area under `parent` and fills its outlets.
  // The main-window set-up calls them in this order: window and workspace first, then the
  // status pages into tabView, the chat panel into the "Ready" page, the toolbar items.
  void buildMainWindow();                      // window, workspace, tabView, toolbar slots
  void buildStatusPages(QStackedWidget* pages);  // "Loading", "Ready", "Error", banner, strip
  void buildChatPanel(QWidget* readyPage);     // chat panel on the "Ready" page
  void buildToolbarItems(QToolBar* bar);       // buttons, selector slot, monitor switches

  // Rebuilds the workspace, the toolbar item set and the permission strip.
  void reloadLayout();
  // Lays out the toolbar's items for the current width.
  void adjustToolbar();

 private:
  AppDelegate();

  AppDelegateState& state_;
};
