#pragma once
// The computer and monitor entries of the selector menus and the toolbar selector.
//
// Entries (VNCustomMenuItem, a QWidgetAction) show an icon, a name and a second line in a
// view of their own that draws its highlight and check mark (the menu's indicator is not
// used); the highlight follows the pointer only. VNSelectorMenu triggers an entry that has
// a submenu when the mouse is released over it and closes the menus.
//
// The toolbar selector (VNCustomMenuButtonView with its controller) shows the selected
// computer and a summary of its selected monitors, and folds to its icon or shrinks its
// labels when the toolbar runs out of room.
//
// Threads: the main thread only. Ownership: an entry owns its view; a view keeps its
// controller until unload(); the selector's controller owns its view until unload().
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <QWidgetAction>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

class Monitor;
class Node;

namespace vn::app {

inline constexpr double kMaxLabelWidth = 1540;
inline constexpr double kSelectorLabelInset = 8;

// The icon number of a node id: its leading integer modulo 7 (sign of the dividend) + 1.
int32_t NodeIconNumber(const std::string& nodeId);
// "node_dummy_<n>_small" / "_large", the icon-1 image when no image of that name exists.
std::string NodeIconName(const std::string& nodeId, bool large);
// The computer's name, else the localized "Node {id}".
std::string NodeNameText(const Node& node);
// The computer's system version, else the localized "Unknown system".
std::string NodeSystemText(const Node& node);
// The localized monitor name: "Screen %d" with index + 1 (the id for a negative index).
std::string MonitorNameText(const Monitor& monitor);
// The selector's second line: the system text, then the one selected monitor's size or
// the several-monitors text.
std::string SelectorSecondLine(const Node& node, const std::set<int64_t>& selected);
// A label's width inside a selector given the room it lacks: the natural width capped at
// kMaxLabelWidth, less the excess, never below 0.
double FitLabelWidth(double natural, double excess);

class VNCustomMenuItemViewController;

// The view of a computer or monitor entry.
class VNCustomMenuItemView : public QWidget {
 public:
  explicit VNCustomMenuItemView(QWidget* parent = nullptr);
  ~VNCustomMenuItemView() override;

  std::shared_ptr<VNCustomMenuItemViewController> viewController() const { return controller_; }
  void setViewController(std::shared_ptr<VNCustomMenuItemViewController> c) { controller_ = std::move(c); }
  QAction* enclosingMenuItem() const { return item_; }
  void setEnclosingMenuItem(QAction* item) { item_ = item; }

  bool checked() const;  // the enclosing entry's state
  void setChecked(bool on);
  bool highlighted() const { return highlighted_; }
  void setHighlighted(bool on);
  bool expandable() const { return expandable_; }
  void setExpandable(bool on);

  // Filled by the controller.
  QImage icon;
  QString name, secondLine;
  double labelWidth = 0;  // the width constraint of both labels

  // Colours and images of the current state.
  QColor nameTextColor() const;
  QColor secondLineTextColor() const;
  std::string checkedImage() const;
  std::string expandImage() const;  // empty when not expandable

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  std::shared_ptr<VNCustomMenuItemViewController> controller_;
  QPointer<QAction> item_;
  bool highlighted_ = false, expandable_ = false;
};

class VNCustomMenuItemViewController : public std::enable_shared_from_this<VNCustomMenuItemViewController> {
 public:
  static std::shared_ptr<VNCustomMenuItemViewController> initWithNode(const Node& node);
  static std::shared_ptr<VNCustomMenuItemViewController> initWithMonitor(const Monitor& monitor);
  VNCustomMenuItemView* currentView() const { return view_; }
  // Detaches the view from its entry and from this controller.
  void unload();

 private:
  QPointer<VNCustomMenuItemView> view_;
};

// A menu entry whose view is a VNCustomMenuItemView; unloads the view's controller when
// it goes.
class VNCustomMenuItem : public QWidgetAction {
 public:
  VNCustomMenuItem(std::shared_ptr<VNCustomMenuItemViewController> controller, QObject* parent);
  ~VNCustomMenuItem() override;
  VNCustomMenuItemView* itemView() const { return view_; }

 private:
  std::shared_ptr<VNCustomMenuItemViewController> controller_;
  QPointer<VNCustomMenuItemView> view_;
};

// A menu in which releasing the mouse over an entry with a submenu selects that entry and
// closes the menus.
class VNSelectorMenu : public QMenu {
 public:
  using QMenu::QMenu;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
};

class VNCustomMenuButtonViewController;

// The toolbar selector's view.
class VNCustomMenuButtonView : public QWidget {
 public:
  explicit VNCustomMenuButtonView(VNCustomMenuButtonViewController* controller, QWidget* parent = nullptr);

  int64_t state() const { return state_; }
  void setState(int64_t s);  // 1 while its menu is open
  bool expandable() const { return expandable_; }
  void setExpandable(bool on);
  QSizeF unfoldedSize() const { return unfoldedSize_; }
  void setUnfoldedSize(QSizeF s) { unfoldedSize_ = s; }
  VNCustomMenuButtonViewController* viewController() const { return controller_; }
  void setViewController(VNCustomMenuButtonViewController* c) { controller_ = c; }
  // The selector's menu (set by the selection).
  QMenu* menu() const { return menu_; }
  void setMenu(QMenu* m) { menu_ = m; }
  std::string dropdownImage() const;  // empty when not expandable

  QSize sizeHint() const override;
  QSize fittingSize() const { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  VNCustomMenuButtonViewController* controller_;
  QPointer<QMenu> menu_;
  int64_t state_ = 0;
  bool expandable_ = false;
  QSizeF unfoldedSize_;
};

class VNCustomMenuButtonViewController : public QObject {
 public:
  // node null: several computers. selected: the selected monitor ids.
  VNCustomMenuButtonViewController(const Node* node, const std::set<int64_t>& selected, QObject* parent = nullptr);
  ~VNCustomMenuButtonViewController() override;

  VNCustomMenuButtonView* currentView() const { return view_; }
  bool keepFolded() const { return keepFolded_; }
  bool enabled() const { return enabled_; }
  void setEnabled(bool on) { enabled_ = on; }
  // Called with the view on a mouse-down while enabled.
  void setAction(std::function<void(VNCustomMenuButtonView*)> action) { action_ = std::move(action); }

  void fold();
  void fit(double width);
  void unfold() { fit(view_ ? view_->unfoldedSize().width() : 0); }
  // The view drops this controller and is no longer the current view.
  void unload();

  // Read by the view.
  QImage icon;
  QString name, secondLine;  // secondLine empty in the several-computers form
  bool labelsHidden = false;
  double labelInset = kSelectorLabelInset;
  double labelWidth = 0;
  double naturalLabelWidth = 0;

  void mouseDown();

 private:
  QPointer<VNCustomMenuButtonView> view_;
  bool keepFolded_ = false, enabled_ = true;
  std::function<void(VNCustomMenuButtonView*)> action_;
};

}  // namespace vn::app
