// The main-window toolbar: the decisions as tables, then the toolbar built on a window of
// the test's own at given widths on the offscreen platform, with screenshots.
#include "app/shell/Toolbar.h"

#include <QMainWindow>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>

#include "app/views/Controls.h"
#include "app/views/Selector.h"
#include "app/VNChatItems.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"
#include "app/shell/ToolbarController.h"
#include "tests/app/ShellTestEnv.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace vn::test {
namespace {

using namespace vn::app;

// Below two monitors the mode has no say: no monitor or one gives the single_view pair even for a
// split mode. From two on, the mode picks the pair, so a change to the threshold shows up in the
// first three rows.
TEST(ToolbarDecisions, ArrangeButtonImagesByMonitorsAndMode) {
  using A = DisplayArrangeMode;
  struct Row {
    size_t monitors;
    A mode;
    const char* name;
  };
  for (const Row& r : std::vector<Row>{{0, A::SplitVertical, "single_view"},
                                       {1, A::SplitVertical, "single_view"},
                                       {1, A::SplitHorizontal, "single_view"},
                                       {2, A::SingleView, "single_view"},
                                       {2, A::SplitWindow, "split_window"},
                                       {2, A::SplitVertical, "split_vert"},
                                       {3, A::SplitHorizontal, "split_horz"}}) {
    const std::string n = r.name;
    EXPECT_EQ(ArrangeButtonImages(r.monitors, r.mode),
              (ImagePair{"button_" + n + "_dropdown_unchecked", "button_" + n + "_dropdown_checked"}))
        << r.monitors << " " << int(r.mode);
    // The names are built as strings, so a misspelt one would still compare equal above; loading
    // the checked image proves that it exists.
    EXPECT_FALSE(VNImageNamed("button_" + n + "_dropdown_checked").isNull());
  }
  // The plural image starts at two; no selected monitor shares the singular image with one.
  EXPECT_EQ(CollapsedMonitorsImage(0), "button_monitor_dropdown_unchecked");
  EXPECT_EQ(CollapsedMonitorsImage(1), "button_monitor_dropdown_unchecked");
  EXPECT_EQ(CollapsedMonitorsImage(2), "button_monitors_dropdown_unchecked");
}

// Index 2 is the item's place in the recorded list. State 0 asks for its removal, any other state
// tried asks for an insertion at that index, and a default step means that the toolbar already
// agrees with the state.
TEST(ToolbarDecisions, AdminRightsItemAtItsRecordedPlace) {
  const QStringList recorded = {"A", "B", kAdminRightsItem, "C"};
  const QStringList with = recorded, without = {"A", "B", "C"};
  struct Row {
    QStringList recorded, current;
    int32_t state;
    AdminItemStep expected;
  };
  // In the sixth row the toolbar holds two items and the recorded place is 2, so the item could
  // only go at the very end: no step is given there either. Without a recorded place, as in the
  // last row, nothing is inserted even for state 1.
  for (const Row& r : std::vector<Row>{
           {recorded, with, 0, {AdminItemStep::Remove, 2}},
           {recorded, with, 1, {}},
           {recorded, without, 1, {AdminItemStep::Insert, 2}},
           {recorded, without, 3, {AdminItemStep::Insert, 2}},
           {recorded, without, 0, {}},
           {recorded, {"A", "B"}, 1, {}},  // the toolbar holds fewer items than the position
           {{"A", "B"}, without, 1, {}},   // never recorded
       })
    EXPECT_EQ(DecideAdminRightsItem(r.recorded, r.current, r.state), r.expected) << r.state << " " << r.current.join(",").toStdString();
}

// Being offline matters in state 1: the button goes grey and takes no clicks, yet requestAction
// stays true, so the two flags must not be merged. States 2 and 3 have no action and are disabled
// even when online, and only state 3 has a layer background.
TEST(ToolbarDecisions, RightsButtonPerStateAndOnline) {
  struct Row {
    int32_t state;
    bool online, disabled, action;
    uint32_t border;
    std::optional<uint32_t> layer;
    const char *image, *title;
    uint32_t text, bg;
  };
  for (const Row& r : std::vector<Row>{
           {1, true, false, true, 0xD9DBDC, {}, "button_admin_normal", "IDS_MENU_ROOT_REQUEST", 0x202121, 0xF1F3F4},
           {1, false, true, true, 0xD9DBDC, {}, "button_admin_normal", "IDS_MENU_ROOT_REQUEST", 0x777879, 0xD9DBDC},
           {2, true, true, false, 0xD9DBDC, {}, "button_admin_requested", "IDS_MENU_ROOT_REQUESTED", 0x777879, 0xD9DBDC},
           {3, true, true, false, 0x00AB1A, 0xC1E4C8, "button_admin_granted", "IDS_MENU_ROOT_GRANTED", 0x202121, 0xC1E4C8},
       }) {
    const RootButtonLook l = RootRequestButtonLook(r.state, r.online);
    EXPECT_TRUE(l.changes);
    EXPECT_EQ(l.interactionDisabled, r.disabled) << r.state;
    EXPECT_EQ(l.requestAction, r.action) << r.state;
    EXPECT_EQ(l.border, r.border) << r.state;
    EXPECT_EQ(l.layerBackground, r.layer) << r.state;
    EXPECT_EQ(l.image, r.image);
    EXPECT_EQ(l.titleKey, r.title);
    EXPECT_EQ(l.textColor, r.text) << r.state;
    EXPECT_EQ(l.bgColor, r.bg) << r.state;
  }
  // State 0 leaves the look alone, but interaction is disabled all the same, so a caller cannot
  // skip that flag when changes is false.
  EXPECT_FALSE(RootRequestButtonLook(0, true).changes);
  EXPECT_TRUE(RootRequestButtonLook(0, true).interactionDisabled);
}

TEST(ToolbarDecisions, WidthsAndChecks) {
  EXPECT_EQ(ToolbarContentWidth(8, {}), 0);
  // Each item costs its width plus 10, an item of width 0 included: 8 + 110 + 10 + 50 = 178. With
  // no items the leading 8 is dropped too, hence the 0 above.
  EXPECT_EQ(ToolbarContentWidth(8, {100, 0, 40}), 8 + 110 + 10 + 50);
  // content 700 with a 150 slot whose selector unfolds to 200: 750 needed.
  EXPECT_TRUE(ShouldCollapseSwitches(3, 700, 150, 200, 750));
  // The need is 700 - 150 + 200 = 750. A width of exactly 750 already collapses the switches, and
  // one pixel more keeps them.
  EXPECT_FALSE(ShouldCollapseSwitches(3, 700, 150, 200, 751));
  EXPECT_FALSE(ShouldCollapseSwitches(1, 700, 150, 200, 100));  // one monitor never collapses
  // The rights button at 30 (image only) would be 230 with its title.
  EXPECT_TRUE(ShouldMoveRightsTitleToTooltip(700, 30, 230, 150, 200, 950));
  // Both the title and the unfolded selector are counted: 700 - 30 + 230 - 150 + 200 = 950. As
  // above, the exact fit still counts as too narrow.
  EXPECT_FALSE(ShouldMoveRightsTitleToTooltip(700, 30, 230, 150, 200, 951));
  // The selector may use what the content leaves free plus its own slot: 900 - 700 + 150 = 350.
  EXPECT_EQ(SelectorRoom(900, 700, 150), 350);
}

// Order and number come from the index, not from the id or the order of arrival: id 5 arrives
// first, but its index 2 puts it last with the number 3.
TEST(ToolbarDecisions, MonitorsByIndexTitledFromOne) {
  std::vector<std::shared_ptr<Monitor>> ms;
  for (auto [id, index] : std::vector<std::pair<int64_t, int64_t>>{{5, 2}, {6, 0}, {7, 1}}) {
    ms.push_back(std::make_shared<Monitor>(id, "n", "u"));
    ms.back()->index = index;
  }
  auto sorted = MonitorsSortedByIndex(ms);
  std::vector<std::pair<int64_t, std::string>> got;
  for (auto& m : sorted) got.push_back({m->monitorId, MonitorNumber(*m)});
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{{6, "1"}, {7, "2"}, {5, "3"}}));
}

// The collapsed button's number stands in the middle of the screen its image draws.
TEST(ToolbarDecisions, NumberDrawnCentredOnTheScreenOfTheImage) {
  const QImage base = VNImageNamed("button_monitor_dropdown_unchecked");
  ASSERT_FALSE(base.isNull());
  // The number is drawn on a picture of its own, so the untouched base can be compared with it
  // pixel by pixel to find where the digit landed.
  const QImage numbered = ImageWithNumber(base, kCollapsedMonitorScreen, "2");
  // The pixels the number changed, and their middle.
  int n = 0;
  double sx = 0, sy = 0;
  // The base is compared in premultiplied form because that conversion can round translucent
  // pixels by itself, which should not count as part of the digit.
  for (int y = 0; y < base.height(); ++y)
    for (int x = 0; x < base.width(); ++x)
      if (numbered.pixel(x, y) != base.convertToFormat(QImage::Format_ARGB32_Premultiplied).pixel(x, y)) {
        ++n, sx += x, sy += y;
        EXPECT_TRUE(kCollapsedMonitorScreen.contains(x, y)) << x << "," << y;
      }
  // This also guards the divisions below: with no changed pixel, n would be 0 and the means would
  // be meaningless.
  ASSERT_GT(n, 3);
  const QPointF centre = QRectF(kCollapsedMonitorScreen).center();
  // The mean of the changed pixels is the digit's centre of mass. A "2" is not symmetrical and its
  // shape depends on the font, so a few pixels of play are allowed.
  EXPECT_NEAR(sx / n, centre.x(), 2.0);
  EXPECT_NEAR(sy / n, centre.y(), 2.5);
}

// ---- The toolbar on a window ----

class ToolbarTest : public ShellTest {
 protected:
  // The bar must be in the window, and the window known to the workspace, before the items are
  // built. From addToolBar on the window owns the bar, and setCentralWidget does the same for the
  // plain widget.
  void SetUp() override {
    ShellTest::SetUp();
    window = std::make_unique<QMainWindow>();
    window->setCentralWidget(new QWidget);
    bar = new QToolBar;
    window->addToolBar(bar);
    app().workspace().useWindow(window.get());
    app().workspacePresenter().buildToolbarItems(bar);
  }
  // The window goes first, taking the bar and the widgets in it along, while the fixture of the
  // base class still stands. After this, bar points to a deleted object until the next SetUp.
  void TearDown() override {
    window.reset();
    ShellTest::TearDown();
  }
  // A selector for the selected computer in the slot, as the selection puts it there.
  VNCustomMenuButtonViewController* PutSelector(const Node* node) {
    // The selection is read at the time of this call, so the tests call Select first. Adding the
    // view to the slot's layout makes the slot its parent.
    auto* c = new VNCustomMenuButtonViewController(node, st().currentMonitors);
    app().toolbar().switchNodePlaceholderView()->layout()->addWidget(c->currentView());
    return c;
  }
  // The toolbar is adjusted after the window has its new size, and the short spin lets Qt deliver
  // the pending layout and show events before a test reads widths or positions.
  void ShowAt(int width) {
    window->resize(width, 400);
    window->show();
    app().adjustToolbar();
    SpinFor(20);
  }
  std::vector<QAbstractButton*> Switches() {
    std::vector<QAbstractButton*> out;
    // Only direct children count as switches, so a button nested inside one is not taken for
    // another. isHidden() is true only for widgets hidden themselves, so switches are still found
    // while the row as a whole is off screen.
    for (auto* c : app().toolbar().monitorSwitchesStackView()->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly))
      if (!c->isHidden()) out.push_back(c);
    // Children come in the order they were added, which need not be the order on screen; sorting
    // by x lets the tests take index 0 as the leftmost switch.
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
    return out;
  }
  QStringList Items() {
    QStringList ids;
    for (QAction* a : bar->actions()) ids << a->objectName();
    return ids;
  }
  // Qt shows this button when the toolbar has more items than fit. The tests expect it absent,
  // which means that folding and shortening left room for the whole row.
  bool ExtensionShown() {
    auto* ext = bar->findChild<QToolButton*>("qt_toolbar_ext_button");
    return ext && ext->isVisible() && ext->width() > 0;
  }

  std::unique_ptr<QMainWindow> window;
  QToolBar* bar = nullptr;
};

TEST_F(ToolbarTest, WideShowsSwitchesAndTheRightsTitle) {
  // The list gives monitor indexes in order of id, starting at 10: id 10 has index 2, id 11 index
  // 0 and id 12 index 1. Switches follow the index, so the selected id 12 is the middle one.
  auto node = AddComputer("u1", "n1", {2, 0, 1});
  Select("u1", "n1", {12});
  services->rights->states["n1"] = 1;
  services->rights->online["u1"] = {"n1"};
  PutSelector(node.get());
  ShowAt(1400);
  auto sw = Switches();
  ASSERT_EQ(sw.size(), 3u);
  EXPECT_EQ(sw[0]->text(), "1");
  EXPECT_EQ(sw[1]->text(), "2");
  EXPECT_EQ(sw[2]->text(), "3");
  EXPECT_FALSE(sw[0]->isChecked());
  EXPECT_TRUE(sw[1]->isChecked());  // id 12 has index 1
  auto* rights = app().toolbar().rootRequestButton();
  EXPECT_EQ(rights->text().toStdString(), "  " + L("IDS_MENU_ROOT_REQUEST"));
  EXPECT_FALSE(rights->isInteractionDisabled());
  EXPECT_EQ(*rights->bgColor(), VNColor::colorWithInt(0xF1F3F4));
  EXPECT_FALSE(ExtensionShown());
  // The slot is exactly as wide as the selector in it; a stale slot width would leave a gap or cut
  // the selector off.
  EXPECT_EQ(app().toolbar().switchNodePlaceholderView()->width(), app().toolbar().switchNodePlaceholderView()->findChild<VNCustomMenuButtonView*>()->width());
  // The arrange button: single view pair (mode 0); its menu has the three entries.
  EXPECT_EQ(app().toolbar().splitModeButton()->property("vnImages").toStringList().value(0), "button_single_view_dropdown_unchecked");
  auto* menu = app().toolbar().splitModeButton()->property("vnMenu").value<QMenu*>();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->title(), "SplitMode");
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_EQ(menu->actions()[1]->objectName(), "setArrangeModeSplitHorz");
  SaveScreenshot(window.get(), "toolbar_wide");

  // Clicking a switch selects that monitor (single view: it replaces the selection).
  sw[0]->click();
  // The leftmost switch stands for index 0, which is id 11, and the earlier id 12 is gone from the
  // set.
  EXPECT_EQ(st().currentMonitors, (std::set<int64_t>{11}));
}

// A layout pass takes the toolbar's items out and puts them back just before it adjusts the
// toolbar (the row is then not shown yet): the switches are still made anew for the selection.
TEST_F(ToolbarTest, SwitchesFollowTheSelectionRightAfterTheItemsArePutBack) {
  auto node = AddComputer("u1", "n1", {2, 0, 1});
  Select("u1", "n1", {12});
  PutSelector(node.get());
  ShowAt(1400);
  // The middle switch is checked first, so that the checks at the end can only pass if the
  // switches really changed.
  ASSERT_TRUE(Switches().at(1)->isChecked());

  Select("u1", "n1", {11});
  // A copy of the list is kept, since the loop empties the bar's own; adding from it restores the
  // items in their old order.
  const QList<QAction*> items = bar->actions();
  while (!bar->actions().isEmpty()) bar->removeAction(bar->actions().first());
  for (QAction* a : items) bar->addAction(a);
  app().adjustToolbar();
  SpinFor(20);
  auto sw = Switches();
  ASSERT_EQ(sw.size(), 3u);
  EXPECT_TRUE(sw[0]->isChecked());
  EXPECT_FALSE(sw[1]->isChecked());
  EXPECT_FALSE(sw[2]->isChecked());
}

TEST_F(ToolbarTest, ChatSwitchShowsItsImageOffAndItsAlternateImageOn) {
  ShowAt(1000);
  QPushButton* chat = app().toolbar().switchChatButton();
  ASSERT_TRUE(chat && chat->isVisible());
  // What the button shows equals the named image wherever that image is opaque.
  auto shows = [&](const char* name) {
    const QImage shown = chat->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage want = VNImageNamed(name).convertToFormat(QImage::Format_ARGB32);
    // A different size counts as a mismatch, so the button must be exactly as large as its image,
    // without padding or a frame.
    if (want.isNull() || shown.size() != want.size()) return false;
    // Partly transparent pixels are skipped because the grab blends them with the background
    // behind the button, so their colours differ from those in the image.
    for (int y = 0; y < want.height(); ++y)
      for (int x = 0; x < want.width(); ++x)
        if (qAlpha(want.pixel(x, y)) == 255 && shown.pixel(x, y) != want.pixel(x, y)) return false;
    return true;
  };
  chat->setChecked(false);
  EXPECT_TRUE(shows("button_chat_unchecked"));
  EXPECT_FALSE(shows("button_chat_checked"));
  chat->setChecked(true);
  EXPECT_TRUE(shows("button_chat_checked"));
  SaveScreenshot(window.get(), "toolbar_chat_on");
  // The unread marker replaces the image only: while on, the alternate image stays.
  chat->setIcon(QIcon(QPixmap::fromImage(VNImageNamed("button_chat_unchecked_2"))));
  EXPECT_TRUE(shows("button_chat_checked"));
  // Switching off brings back the marker set while the button was on, so the icon was stored then
  // and not lost.
  chat->setChecked(false);
  EXPECT_TRUE(shows("button_chat_unchecked_2"));
  SaveScreenshot(window.get(), "toolbar_chat_unread");
}

TEST_F(ToolbarTest, NarrowCollapsesSwitchesAndMovesTheRightsTitleToTheTooltip) {
  auto node = AddComputer("u1", "n1", {2, 0, 1});
  Select("u1", "n1", {12});
  // No computer is marked online here, so state 1 gives the disabled look with grey text, unlike
  // in the wide test.
  services->rights->states["n1"] = 1;
  PutSelector(node.get());
  ShowAt(560);
  auto sw = Switches();
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(sw[0]->objectName(), "monitorsDropdown");
  auto* menu = sw[0]->property("vnMenu").value<QMenu*>();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->title(), "Monitors");
  ASSERT_EQ(menu->actions().size(), 3);
  // The entries follow the index as the switches do, so id 12 is the second one.
  EXPECT_TRUE(menu->actions()[1]->isChecked());
  EXPECT_FALSE(menu->actions()[0]->isChecked());
  auto* rights = app().toolbar().rootRequestButton();
  EXPECT_TRUE(rights->text().isEmpty());
  EXPECT_EQ(rights->toolTip().toStdString(), "  " + L("IDS_MENU_ROOT_REQUEST"));
  EXPECT_TRUE(rights->isInteractionDisabled());  // offline
  EXPECT_EQ(*rights->textColor(), VNColor::colorWithInt(0x777879));
  EXPECT_FALSE(ExtensionShown());
  SaveScreenshot(window.get(), "toolbar_narrow");
  // The drop-down's picture carries the selected monitor's number; with two selected the
  // plural image without a number.
  QImage one = sw[0]->grab().toImage();
  EXPECT_EQ(sw[0]->property("vnImages").toStringList(), QStringList{"button_monitor_dropdown_unchecked"});
  EXPECT_EQ(sw[0]->property("vnNumber").toString(), "2");  // id 12 has index 1
  // (With the rights title now in the tooltip the row would fit at 560, so narrower.)
  st().currentMonitors = {10, 12};
  ShowAt(480);
  // The buttons are fetched again because an adjustment makes the switches anew; those in sw may
  // no longer exist.
  auto sw2 = Switches();
  ASSERT_EQ(sw2.size(), 1u);
  QImage two = sw2[0]->grab().toImage();
  EXPECT_NE(one, two);
  EXPECT_EQ(sw2[0]->property("vnImages").toStringList(), QStringList{"button_monitors_dropdown_unchecked"});
  EXPECT_EQ(sw2[0]->property("vnNumber").toString(), "");
  // Wider again: the switches come back.
  ShowAt(1400);
  EXPECT_EQ(Switches().size(), 3u);
}

// A click on a button that carries a menu (the arrange button, the settings button, the
// folded monitor switches) opens that menu below the button, which stays checked while the
// menu is open.
TEST_F(ToolbarTest, ButtonsWithAMenuOpenItAndStayCheckedWhileItIsOpen) {
  auto node = AddComputer("u1", "n1", {2, 0, 1});
  Select("u1", "n1", {12});
  PutSelector(node.get());
  app().workspacePresenter().reloadSettingsMenu();
  ShowAt(560);
  // At 560 the switches are folded into one drop-down, which the table below relies on when it
  // takes Switches()[0] as a button with a menu.
  ASSERT_EQ(Switches().size(), 1u);
  const std::pair<const char*, QAbstractButton*> buttons[] = {{"arrange", app().toolbar().splitModeButton()},
                                                               {"settings", app().toolbar().settingsButton()},
                                                               {"monitors", Switches()[0]}};
  for (const auto& entry : buttons) {
    const char* name = entry.first;
    QAbstractButton* button = entry.second;
    // The property is read as a plain QObject so that the checked cast can prove it is a QMenu
    // before the static cast relies on it.
    auto* menu = button->property("vnMenu").value<QObject*>();
    ASSERT_TRUE(qobject_cast<QMenu*>(menu)) << name;
    auto* shown = static_cast<QMenu*>(menu);
    button->click();
    ASSERT_TRUE(WaitFor([&] { return shown->isVisible(); })) << name;
    EXPECT_TRUE(button->isChecked()) << name;
    // The button's lower edge is turned into screen coordinates because the menu is a window of
    // its own; a menu over the button would have a smaller y.
    EXPECT_GE(shown->y(), button->mapToGlobal(QPoint(0, button->height())).y()) << name;
    shown->close();
    // The check mark is cleared as a result of the menu closing, possibly only after further
    // events, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return !button->isChecked(); })) << name;
  }
}

TEST_F(ToolbarTest, RightsItemRemovedForStateZeroAndPutBackAtItsPlace) {
  auto node = AddComputer("u1", "n1", {0, 1});
  Select("u1", "n1", {10});
  // The full list is taken before the first adjustment, while the rights item is still in the bar;
  // ShowAt removes it, as no state is set for n1 yet.
  const QStringList all = Items();
  const int place = all.indexOf(kAdminRightsItem);
  ASSERT_GE(place, 0);
  ShowAt(1200);
  EXPECT_FALSE(Items().contains(kAdminRightsItem));  // unknown to the chat session: state 0
  services->rights->states["n1"] = 3;
  app().adjustToolbar();
  // Comparing the whole list shows that the item came back once and that no neighbour moved.
  EXPECT_EQ(Items(), all);
  EXPECT_EQ(Items().indexOf(kAdminRightsItem), place);
  EXPECT_EQ(app().toolbar().rootRequestButton()->text().toStdString(), "  " + L("IDS_MENU_ROOT_GRANTED"));
}

TEST_F(ToolbarTest, SelectorFoldsWhenKeptFoldedElseFitsTheRoomLeft) {
  auto node = AddComputer("u1", "n1", {0}, std::nullopt);  // no name: kept folded
  Select("u1", "n1", {10});
  auto* folded = PutSelector(node.get());
  ShowAt(1400);
  EXPECT_TRUE(folded->labelsHidden);
  EXPECT_LT(folded->currentView()->width(), folded->currentView()->unfoldedSize().width());
  // The old view is deleted so that the slot is empty before the next selector goes in; otherwise
  // both would share it.
  delete folded->currentView();

  // Sixty wide letters make a name that still fits at 1400 but not at 700, so one selector covers
  // both cases.
  node->nodeName = std::string(60, 'W');
  auto* named = PutSelector(node.get());
  app().adjustToolbar();
  EXPECT_FALSE(named->labelsHidden);
  EXPECT_EQ(named->currentView()->width(), named->currentView()->unfoldedSize().width());
  ShowAt(700);
  EXPECT_LT(named->currentView()->width(), named->currentView()->unfoldedSize().width());
  // The slot shrinks along with the selector; had it kept the old width, the row would not fit and
  // Qt's extension button would appear.
  EXPECT_EQ(app().toolbar().switchNodePlaceholderView()->width(), named->currentView()->width());
  EXPECT_FALSE(ExtensionShown());
}

TEST_F(ToolbarTest, ScreenshotsOfTheArrangeAndRightsStates) {
  auto node = AddComputer("u1", "n1", {0, 1});
  Select("u1", "n1", {10, 11});
  services->rights->online["u1"] = {"n1"};
  ShowAt(1200);
  for (uint64_t number : {0, 1, 2, 3}) {
    const auto mode = static_cast<DisplayArrangeMode>(number);
    st().displayArrangeMode = mode;
    app().adjustToolbar();
    // The expected name comes from the decision function itself, so this checks that the button
    // follows it after an adjustment; the names are checked in the table test. Two monitors are
    // needed, as with fewer the mode would make no difference.
    const std::string expected = ArrangeButtonImages(2, mode).unchecked;
    EXPECT_EQ(app().toolbar().splitModeButton()->property("vnImages").toStringList().value(0).toStdString(), expected);
    SaveScreenshot(app().toolbar().splitModeButton(), QString("toolbar_arrange_%1").arg(number));
  }
  for (int32_t state : {1, 2, 3}) {
    services->rights->states["n1"] = state;
    app().adjustToolbar();
    QImage shot = SaveScreenshot(app().toolbar().rootRequestButton(), QString("toolbar_rights_%1").arg(state));
    // A blank or unpainted button would be a single colour, so this catches a screenshot that
    // shows nothing.
    EXPECT_TRUE(HasMoreThanOneColour(shot));
  }
}

}  // namespace
}  // namespace vn::test
