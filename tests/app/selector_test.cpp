// Selector entries and the toolbar selector: icon numbers, texts, label widths, folding,
// the entries' own highlight and check mark, and a click on a computer entry that has a
// submenu; screenshots of the entries and of the selector folded and unfolded.
#include "app/views/Selector.h"

#include <QMenu>
#include <QApplication>
#include <QMouseEvent>

#include "app/VNChatItems.h"
#include "app/views/Controls.h"
#include "tests/app/ShellTestEnv.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace vn::test {
namespace {

using namespace vn::app;

class SelectorTest : public ShellTest {};

// The expected numbers are the leading integer of the id modulo 7, plus 1: "12" gives 5 + 1 = 6,
// and "6x" gives 6 + 1 = 7. An id without leading digits counts as 0 and gives 1. The C++
// remainder keeps the sign, so "-3" gives -3 + 1 = -2.
TEST(SelectorDecisions, IconNumbers) {
  struct Row {
    const char* id;
    int32_t n;
    const char* small;
  };
  for (const Row& r : std::vector<Row>{{"12", 6, "node_dummy_6_small"},
                                       {"7", 1, "node_dummy_1_small"},
                                       {"abc", 1, "node_dummy_1_small"},
                                       {"", 1, "node_dummy_1_small"},
                                       {"6x", 7, "node_dummy_7_small"},
                                       {"-3", -2, "node_dummy_1_small"},  // no such image: icon 1
                                       {"-14", 1, "node_dummy_1_small"}}) {
    // The number is returned as computed, even when it is -2; the fallback to icon 1 is made in
    // NodeIconName.
    EXPECT_EQ(NodeIconNumber(r.id), r.n) << r.id;
    EXPECT_EQ(NodeIconName(r.id, false), r.small) << r.id;
  }
  EXPECT_EQ(NodeIconName("12", true), "node_dummy_6_large");
}

TEST_F(SelectorTest, TextsComeFromTheLocalizer) {
  // Without a name the node shows its id, and without a system version a text for the unknown
  // system.
  Node node("42", "u1");
  EXPECT_EQ(NodeNameText(node), "Node 42");
  EXPECT_EQ(NodeSystemText(node), "Unknown system");
  node.nodeName = "Desk";
  node.systemVersion = "Linux 6";
  EXPECT_EQ(NodeNameText(node), "Desk");
  auto m = node.addMonitorWithId(3);
  m->width = 1920;
  m->height = 1080;
  node.addMonitorWithId(4);
  EXPECT_EQ(SelectorSecondLine(node, {}), "Linux 6");
  EXPECT_EQ(SelectorSecondLine(node, {3}), "Linux 6 \u2022 Screen 1920x1080");
  EXPECT_EQ(SelectorSecondLine(node, {99}), "Linux 6");  // unknown id adds nothing
  // Two known screens give one collective text in place of their sizes, so it does not matter that
  // monitor 4 has no size set.
  EXPECT_EQ(SelectorSecondLine(node, {3, 4}), "Linux 6 \u2022 " + L("IDS_MON_MULTIPLE"));
  // The index counts from 0 and the shown number from 1, hence 1 gives "Screen 2". The id is used
  // unchanged, so -1 with id 3 gives "Screen 3".
  m->index = 1;
  EXPECT_EQ(MonitorNameText(*m), "Screen 2");
  m->index = -1;
  EXPECT_EQ(MonitorNameText(*m), "Screen 3");  // a negative index shows the id
  // A text with a placeholder-like id is inserted as it is.
  Node odd("{id}%d", "u1");
  EXPECT_EQ(NodeNameText(odd), "Node {id}%d");
}

// The natural width is first limited to 1540, then the excess is taken off, and the result stops
// at 0. The order matters: 2000 with an excess of 40 gives 1540 - 40 = 1500, whereas subtracting
// first would give 1960 and then 1540.
TEST(SelectorDecisions, LabelWidthsNeverNegative) {
  struct Row {
    double natural, excess, width;
  };
  for (const Row& r : std::vector<Row>{{100, 0, 100}, {100, 30, 70}, {100, 100, 0}, {100, 250, 0}, {2000, 0, 1540},
                                       {2000, 40, 1500}})
    EXPECT_EQ(FitLabelWidth(r.natural, r.excess), r.width) << r.natural << " " << r.excess;
}

TEST_F(SelectorTest, SelectorFormsFoldAndFit) {
  auto node = AddComputer("u1", "12", {0, 1});
  node->link = "[DT] ";
  auto* selp = new VNCustomMenuButtonViewController(node.get(), {10});  // goes with its view
  auto& sel = *selp;
  auto* view = sel.currentView();
  EXPECT_EQ(sel.name, "Desk");
  EXPECT_FALSE(sel.keepFolded());
  // The link's own trailing space and the separator both stay, hence the two spaces.
  EXPECT_EQ(view->toolTip(), "[DT]  Desk");
  const double unfolded = view->unfoldedSize().width();
  EXPECT_EQ(view->width(), unfolded);
  SaveScreenshot(view, "selector_unfolded");
  // fit takes the width to reach, not the amount to remove: 30 less than the unfolded width takes
  // 30 off the label.
  sel.fit(unfolded - 30);  // every label shrinks by the excess
  EXPECT_EQ(sel.labelWidth, sel.naturalLabelWidth - 30);
  EXPECT_EQ(view->width(), unfolded - 30);
  sel.fit(10);  // more excess than label: width 0, never negative
  EXPECT_EQ(sel.labelWidth, 0);
  sel.fold();
  EXPECT_TRUE(sel.labelsHidden);
  SaveScreenshot(view, "selector_folded");
  // Unfolding returns to the full width although fit had brought the label down to 0, so the
  // natural width must survive both fit and fold.
  sel.unfold();
  EXPECT_EQ(view->width(), unfolded);
  view->setExpandable(true);
  EXPECT_EQ(view->dropdownImage(), "menu_dropdown_black");
  // The dropdown image needs room of its own beside the labels.
  EXPECT_GT(view->width(), unfolded);
  delete view;

  // A node with an empty id stands for no computer and stays folded, while a null node below
  // stands for several computers and may unfold.
  Node empty("", "");
  auto& none = *new VNCustomMenuButtonViewController(&empty, {});
  EXPECT_TRUE(none.keepFolded());
  EXPECT_EQ(none.name.toStdString(), L("IDS_SELECTOR_NO_NODE"));
  EXPECT_EQ(none.secondLine, none.name);
  auto& multi = *new VNCustomMenuButtonViewController(nullptr, {});
  EXPECT_FALSE(multi.keepFolded());
  EXPECT_EQ(multi.name.toStdString(), L("IDS_SELECTOR_MULTIPLE_NODES"));
  EXPECT_EQ(multi.currentView()->toolTip(), multi.name);
  // These views have no parent, so they are deleted by hand. The controllers go with them, and
  // neither reference may be used afterwards.
  delete none.currentView();
  delete multi.currentView();
}

TEST_F(SelectorTest, MouseDownCallsTheActionOnlyWhileEnabled) {
  auto node = AddComputer("u1", "n1", {0});
  auto* sel = new VNCustomMenuButtonViewController(node.get(), {});
  std::unique_ptr<QWidget> view(sel->currentView());
  int calls = 0;
  // The comparison adds 1 only if the action receives the very view that was pressed.
  sel->setAction([&](VNCustomMenuButtonView* v) { calls += v == view.get(); });
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, {});
  // sendEvent delivers before it returns, so no waiting is needed and the same event can be sent
  // again once the selector is disabled.
  QApplication::sendEvent(view.get(), &press);
  sel->setEnabled(false);
  QApplication::sendEvent(view.get(), &press);
  EXPECT_EQ(calls, 1);
  // The pressed look while its menu is open.
  view->resize(view->sizeHint());
  auto* v = static_cast<VNCustomMenuButtonView*>(view.get());
  v->setState(1);
  EXPECT_EQ(QColor(v->grab().toImage().pixel(v->width() / 2, 1)), VNColor::colorWithInt(0xDEE0E0));
}

TEST_F(SelectorTest, EntriesDrawTheirOwnHighlightAndCheckMark) {
  auto node = AddComputer("u1", "n1", {0, 1});
  QMenu menu;
  auto* entry = new VNCustomMenuItem(VNCustomMenuItemViewController::initWithNode(*node), &menu);
  menu.addAction(entry);
  auto* view = entry->itemView();
  EXPECT_EQ(view->name, "Desk");
  EXPECT_EQ(view->secondLine, "Linux 6");
  // The check mark is set on the view but must also reach the menu action, as both are read back.
  view->setChecked(true);
  EXPECT_TRUE(entry->isChecked());
  EXPECT_TRUE(view->checked());
  EXPECT_EQ(view->checkedImage(), "menu_item_checked_black");
  EXPECT_EQ(view->expandImage(), "");
  view->setExpandable(true);
  EXPECT_EQ(view->nameTextColor(), VNColor::colorWithInt(0x1B1E21));
  // Taken before highlighting, so that the pixel at x = 2, outside the inset, can be compared with
  // the highlighted picture.
  const QImage normal = SaveScreenshot(view, "selector_entry_normal");
  view->setHighlighted(true);
  EXPECT_EQ(view->nameTextColor(), VNColor::colorWithInt(0xFFFFFF));
  EXPECT_EQ(view->secondLineTextColor(), VNColor::colorWithInt(0xFFFFFF));
  EXPECT_EQ(view->checkedImage(), "menu_item_checked_white");
  EXPECT_EQ(view->expandImage(), "menu_item_expand_white");
  const QImage lit = SaveScreenshot(view, "selector_entry_highlighted");
  // The highlight is inset 4 left and right.
  EXPECT_EQ(QColor(lit.pixel(2, lit.height() / 2)), QColor(normal.pixel(2, normal.height() / 2)));
  EXPECT_EQ(QColor(lit.pixel(8, 2)).rgb(), VNColor::colorWithInt(0x2383F2).rgb());

  // Id 11 is shown as "Screen 2" because the name comes from the index and not from the id.
  auto monitor = node->monitorWithId(11);
  auto mc = VNCustomMenuItemViewController::initWithMonitor(*monitor);
  EXPECT_EQ(mc->currentView()->name, "Screen 2");
  EXPECT_EQ(mc->currentView()->secondLine, "1920x1080");
  // This view was never given to a menu entry that would delete it.
  delete mc->currentView();
}

TEST_F(SelectorTest, ReleaseOnACustomEntryTriggersItOnceAndClosesTheMenus) {
  auto node = AddComputer("u1", "n1", {0, 1});
  // A plain QMenu opens the submenu of such an entry and does not trigger it, so the case with a
  // submenu checks what VNSelectorMenu adds; the other makes sure that an ordinary entry is not
  // triggered twice.
  for (bool withSubmenu : {true, false}) {
    SCOPED_TRACE(withSubmenu ? "with a submenu" : "without a submenu");
    VNSelectorMenu menu;
    auto* entry = new VNCustomMenuItem(VNCustomMenuItemViewController::initWithNode(*node), &menu);
    if (withSubmenu) {
      auto* sub = new QMenu(&menu);
      sub->addAction("Screen 1");
      entry->setMenu(sub);
    }
    menu.addAction(entry);
    int triggered = 0;
    QObject::connect(entry, &QAction::triggered, [&] { ++triggered; });
    // popup returns at once, unlike exec, so the test can go on and send the release itself.
    menu.popup(QPoint(100, 100));
    ASSERT_TRUE(WaitFor([&] { return menu.isVisible(); }));
    const QPoint at = menu.actionGeometry(entry).center();
    QMouseEvent release(QEvent::MouseButtonRelease, at, menu.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(&menu, &release);
    EXPECT_TRUE(WaitFor([&] { return !menu.isVisible(); }));
    // Events run a little longer before counting, so that a late second trigger would still be
    // seen.
    SpinFor(20);
    EXPECT_EQ(triggered, 1);
  }
}

TEST_F(SelectorTest, UnloadDetachesTheEntryView) {
  auto node = AddComputer("u1", "n1", {0});
  auto c = VNCustomMenuItemViewController::initWithNode(*node);
  auto* entry = new VNCustomMenuItem(c, nullptr);
  // A QPointer turns null when its widget is destroyed, which makes it possible to ask about the
  // view after the entry is gone.
  QPointer<VNCustomMenuItemView> view = c->currentView();
  EXPECT_EQ(view->enclosingMenuItem(), entry);
  delete entry;  // unloads, and the entry's widget goes with it
  // The controller outlives the entry here and must have dropped its view, or it would keep a
  // dangling pointer.
  EXPECT_EQ(c->currentView(), nullptr);
  EXPECT_TRUE(view.isNull());
}

}  // namespace
}  // namespace vn::test
