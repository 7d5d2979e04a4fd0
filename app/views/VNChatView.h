#pragma once
// The chat timeline view: a QTreeView over a flat model whose row 0 is the spacer and whose
// other rows are the chat's items, each drawn by a cell widget chosen by the item's cell
// identifier ("ChatSpacer", "ChatGreeting", "ChatInfo", "ChatInstruction", "ChatMessage",
// "ChatDate"). Row heights are the cells' heightForWidth at the viewport width, cached by
// message id; the spacer takes the free space so a short chat sits at the bottom.
// Selection follows the view's own gestures (rows by y alone); Ctrl+C copies the rows'
// clipboard texts, Ctrl+Shift+C their bodies, Ctrl+Backspace deletes the operator's own
// messages after a confirmation that can be turned off ("DeleteMsgWithoutAlert").
//
// Threads: the main thread only. Ownership: Qt parent ownership; items are shared with the
// chat timeline; the pasteboard and the alert presenter are shared.
#include <QAbstractListModel>
#include <QLabel>
#include <QPointer>
#include <QTreeView>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/VNChatItems.h"
#include "app/views/VNChatViewLogic.h"

class QMenu;
class QAction;
namespace platform::pasteboard {
class Pasteboard;
}
namespace platform::ui {
class UserDefaults;
}

// ---- Cells ----

class VNChatCellView : public QWidget {
 public:
  explicit VNChatCellView(QWidget* parent = nullptr) : QWidget(parent) {}
  virtual void setObjectValue(const VNChatItemPtr& item) { item_ = item; }
  const VNChatItemPtr& objectValue() const { return item_; }
  // The cell's background ("backgroundColor"); none for most cells.
  QColor backgroundColor() const { return background_; }

 protected:
  VNChatItemPtr item_;
  QColor background_;
};

// Makes the cell of an identifier (null for ""); cells are named by their identifier.
VNChatCellView* VNChatMakeCell(const std::string& identifier, QWidget* parent = nullptr);

// A view whose look (corner radius, background, border) is drawn from properties, as a
// layer would show it: "cornerRadius" (double), "backgroundColor" and "borderColor"
// (QColor), "borderWidth" (double).
class VNChatLayerView : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// ---- Model ----

class VNChatModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  // Row 0 a fresh spacer, then the messages.
  void setMessages(const std::vector<VNChatItemPtr>& messages);
  const std::vector<VNChatItemPtr>& rows() const { return rows_; }
  VNChatItemPtr item(int row) const;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<VNChatItemPtr> rows_{std::make_shared<VNChatItemSpacer>()};
};

// ---- Alerts ----

// Shows the delete confirmation; tests replace it. response: 1000 for the first button
// ("Delete"), 1001 for the second; suppressed: the check box's state.
class VNChatAlertPresenter {
 public:
  struct Alert {
    QString messageText, informativeText;
    QStringList buttons;
    bool showsSuppressionButton = false;
  };
  virtual ~VNChatAlertPresenter() = default;
  virtual void present(QWidget* window, const Alert& alert, std::function<void(int response, bool suppressed)> done) = 0;
};
// A window-modal QMessageBox with a check box, opened without blocking.
std::shared_ptr<VNChatAlertPresenter> VNChatMessageBoxPresenter();

// ---- View ----

class VNChatView : public QTreeView {
 public:
  explicit VNChatView(QWidget* parent = nullptr);
  ~VNChatView() override;

  VNChatModel* chatModel() const { return model_; }
  // New rows, then the last row into view.
  void setMessages(const std::vector<VNChatItemPtr>& messages);
  // New rows without scrolling; the selected row numbers that still exist stay selected.
  void reloadMessages(const std::vector<VNChatItemPtr>& messages);

  // Where the reader is: the scroll offset, and whether the last row was out of sight.
  struct ReadingPosition {
    int offset = 0;
    bool lastRowHidden = false;
  };
  ReadingPosition readingPosition() const;
  // After the rows changed: back to the offset when the reader had scrolled away from the
  // end, else the last row into view.
  void restoreReadingPosition(const ReadingPosition& position);

  // What the view acts with; the shell sets the real ones.
  void setPasteboard(std::shared_ptr<platform::pasteboard::Pasteboard> p) { pasteboard_ = std::move(p); }
  void setAlertPresenter(std::shared_ptr<VNChatAlertPresenter> p) { presenter_ = std::move(p); }
  void setUserDefaults(std::shared_ptr<platform::ui::UserDefaults> d) { defaults_ = std::move(d); }
  void setDeleteMessages(std::function<void(const std::vector<std::string>&)> f) { deleteMessages_ = std::move(f); }

  // Heights: of a row at the viewport width (the spacer's the free space).
  double rowHeight(int row);
  double freeSpace();
  VNChatRowHeights& heights() { return heights_; }
  // Measures one item at a width through its cell (-1 when it has no cell).
  static double measure(const VNChatItemPtr& item, double width);

  std::set<int> selectedRows() const;
  void selectRows(const std::set<int>& rows);
  // The row under a context-menu click (-1 when none is open).
  int clickedRow() const { return clickedRow_; }

  // Commands.
  void selectAllRows();
  void copy();
  void copyMessageBody();
  void deleteSelected();
  // The context menu for a click at a row (-1: none); built once, validated each time.
  QMenu* menuForRow(int row);
  QAction* deleteAction() const { return deleteAction_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int rowAtY(double y) const;
  bool selectable(int row) const;
  std::vector<VNChatItemPtr> targets() const;
  void validate();

  VNChatModel* model_;
  VNChatRowHeights heights_;
  VNChatSelection gesture_;
  int clickedRow_ = -1;
  QPointer<QMenu> menu_;
  QAction* copyAction_ = nullptr;
  QAction* copyTextAction_ = nullptr;
  QAction* deleteAction_ = nullptr;
  std::shared_ptr<platform::pasteboard::Pasteboard> pasteboard_;
  std::shared_ptr<VNChatAlertPresenter> presenter_;
  std::shared_ptr<platform::ui::UserDefaults> defaults_;
  std::function<void(const std::vector<std::string>&)> deleteMessages_;
};
