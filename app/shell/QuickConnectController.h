#pragma once
// The quick-connect wizard's two screens in the workspace: the first (the customer link and
// its buttons) and the completed one (the session ended or was denied). The controller makes
// them on first use, keeps them between layout passes and offers what the shell does with
// them.
//
// Threads: the main thread only. Ownership: the shell owns the controller; a screen is owned
// by the workspace while shown and by nobody while kept aside (the controller then holds it
// only by a pointer that reads as null once it is gone).
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;
class QuickConnectViewController;
class QuickConnectCompletedViewController;
struct QuickConnectActions;

namespace vn::app {

class QuickConnectController final : public QObject {
 public:
  // actions gives what the screens' links and buttons do, asked when a screen is made.
  explicit QuickConnectController(std::function<QuickConnectActions()> actions, QObject* parent = nullptr);

  // The first screen, made on first use under parent.
  QuickConnectViewController* wizard(QWidget* parent);
  // The customer link the first screen shows (nothing before it is made).
  void setWizardUrl(const QString& link);
  // The completed screen, made on first use, told whether the customer denied the session.
  void showCompleted(bool denied);
  // What the workspace shows for each screen; until the flow made the completed screen, an
  // empty pane.
  QWidget* wizardContent();
  QWidget* completedContent();
  // Takes the kept screens out of the workspace before a layout pass empties it.
  void detachFrom(QWidget* workspace);

 private:
  std::function<QuickConnectActions()> actions_;
  QPointer<QuickConnectViewController> quickConnectViewController_;
  QPointer<QuickConnectCompletedViewController> quickConnectCompletedViewController_;
  QPointer<QWidget> quickConnectContainer_;           // the wizard's first screen
  QPointer<QWidget> quickConnectCompletedContainer_;  // the wizard's completed screen
};

}  // namespace vn::app
