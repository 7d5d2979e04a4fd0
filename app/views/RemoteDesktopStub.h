#pragma once
// Placeholders of the workspace: a pane with a title, a message and (while something is
// under way) a spinner, or an error pane; and the slot that an embedded remote screen
// occupies, which keeps its remote window exactly over itself and can carry a dark error
// pane centred on the remote picture.
//
// Threads: the main thread only. Ownership: a controller owns its two panes (parentless
// until a caller puts the current one into a layout; a caller that disposes of that layout
// first takes the pane out, see ReleaseStubPanes). Once a pane went with its parent, the
// controller changes nothing and its current view reads as none. A slot does not own its remote window
// (QPointer: a closed viewer session's window reads as none); it owns its overlay pane,
// which lives in the remote window and is removed when the slot goes.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class RDCWindow;
class VNProgress;

// A result code's placeholder text (title line, then message), none for other codes.
std::optional<QString> mapErrorCode(const std::string& code);
// The text of setError: the table's, "hub/offline"'s own, or the generic one with the code.
QString errorTextForCode(const std::string& code);

class VNRemoteDesktopStubView : public QWidget {
  Q_OBJECT

 public:
  explicit VNRemoteDesktopStubView(QWidget* parent = nullptr);

  std::optional<QColor> edgeColor() const { return edge_; }
  void setEdgeColor(std::optional<QColor> c) { edge_ = c; update(); }
  QColor backgroundColor() const { return background_; }
  void setBackgroundColor(const QColor& c) { background_ = c; update(); }
  double cornerRadius() const { return radius_; }
  void setCornerRadius(double r) { radius_ = r; update(); }

  QWidget* rootView() const { return root_; }
  int fittingHeight() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  std::optional<QColor> edge_;
  QColor background_;
  double radius_ = 8;
  QWidget* root_;
};

class VNRemoteDesktopStubViewController {
 public:
  VNRemoteDesktopStubViewController();
  ~VNRemoteDesktopStubViewController();
  VNRemoteDesktopStubViewController(const VNRemoteDesktopStubViewController&) = delete;
  VNRemoteDesktopStubViewController& operator=(const VNRemoteDesktopStubViewController&) = delete;

  void setStatus(const QString& title, const QString& description, bool progress);
  void setError(const QString& title, const QString& description);
  void setError(const std::string& code);
  void setBackgroundColor(const QColor& background, std::optional<QColor> edge, double corners);
  void setForegroundTitleColor(const QColor& title, const QColor& text);
  // A button under the error pane's text, titled `title`, that calls `action` when clicked;
  // an empty action takes it away.
  void setErrorAction(const QString& title, std::function<void()> action);

  VNRemoteDesktopStubView* statusView() const { return statusView_; }
  VNRemoteDesktopStubView* errorView() const { return errorView_; }
  VNRemoteDesktopStubView* currentView() const { return current_; }
  QLabel* statusTitleTextField() const { return statusTitle_; }
  QLabel* statusMessageTextField() const { return statusMessage_; }
  QLabel* errorTitleTextField() const { return errorTitle_; }
  QLabel* errorMessageTextField() const { return errorMessage_; }
  QPushButton* errorActionButton() const { return errorAction_; }
  VNProgress* statusLoadingProgress() const { return progress_; }
  QWidget* statusLoadingProgressSlot() const { return progressSlot_; }

 private:
  QPointer<VNRemoteDesktopStubView> statusView_, errorView_;
  QPointer<VNRemoteDesktopStubView> current_;
  QLabel *statusTitle_, *statusMessage_, *errorTitle_, *errorMessage_;
  QPushButton* errorAction_;
  std::function<void()> errorActionFn_;
  VNProgress* progress_;
  QWidget* progressSlot_;
};

// Takes every placeholder pane out of the widget tree under root, so that disposing of
// root leaves the panes to their controllers.
void ReleaseStubPanes(QWidget* root);

class VNRemoteDesktopView : public QWidget {
  Q_OBJECT

 public:
  // With both a title and a text the slot gets an error pane over the remote picture.
  VNRemoteDesktopView(RDCWindow* window, const std::optional<QString>& title, const std::optional<QString>& text,
                      QWidget* parent = nullptr);
  ~VNRemoteDesktopView() override;

  RDCWindow* rdcWindow() const;
  VNRemoteDesktopStubViewController* overlay() const { return overlay_.get(); }
  void setErrorVisible(bool visible);
  // The error overlay's Retry button, calling `retry` (nothing without an overlay).
  void setRetry(std::function<void()> retry);

  // Moves the remote window onto the slot's global rectangle and sizes the overlay.
  void syncWindow();

 protected:
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void watchAncestors();
  void placeOverlay();

  QPointer<RDCWindow> window_;
  std::unique_ptr<VNRemoteDesktopStubViewController> overlay_;
  bool errorVisible_ = true;
};
