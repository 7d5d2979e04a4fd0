// View settings: menu validation tables, administrator-rights entries, stored defaults and
// the stream settings each action sends, arrange-mode transitions, Ctrl-Alt-Del and the
// length-limiting validator.
#include "app/shell/ViewSettings.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include "app/VNChat.h"
#include "app/VNChatItems.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/ViewSettingsPresenter.h"
#include "tests/app/ShellTestEnv.h"

namespace vn::test {
namespace {

using vn::app::MenuValidation;
using vn::app::MenuValidationInput;

// Adds nothing to ShellTest; the separate name groups the tests that need its state, services and
// app(). The table tests in between use plain TEST because they only call functions on values they
// build themselves.
class ViewSettingsTest : public ShellTest {};

// The command whose entries carry this name (every command has one name of its own).
vn::app::ViewCommand Named(const std::string& name) {
  // The search runs from 0 up to and including RevokeAccess, so it relies on the commands being
  // numbered without gaps up to that one. A command with a higher value would not be found here.
  for (int i = 0; i <= static_cast<int>(vn::app::ViewCommand::RevokeAccess); ++i)
    if (name == vn::app::CommandName(static_cast<vn::app::ViewCommand>(i))) return static_cast<vn::app::ViewCommand>(i);
  // ADD_FAILURE records the failure and carries on, which a function returning a value needs,
  // since the fatal assertions return without one. The command returned below only satisfies the
  // signature, so checks that follow an unknown name mean nothing.
  ADD_FAILURE() << "no command named " << name;
  return vn::app::ViewCommand::SwitchAdjustResolution;
}

TEST(MenuValidationTable, EveryRuleByAction) {
  struct Row {
    const char* action;
    MenuValidationInput in;
    bool enabled;
    // An empty optional is itself an expectation: it equals only another empty optional, so {}
    // demands that validation gives no check mark state at all, which is different from false.
    std::optional<bool> checked;
    std::optional<std::string> text;
  };
  using A = vn::app::DisplayArrangeMode;
  MenuValidationInput base;  // frame rate high, scaling fit inside, single view, no computer
  // Works on a copy of base, so a change made for one row cannot leak into the next; base must
  // hold its final values before the rows are built.
  auto with = [&](auto f) {
    MenuValidationInput in = base;
    f(in);
    return in;
  };
  // Returns an edit to hand to with(). The mode is captured by value because the inner lambda is
  // used after this call has returned.
  const auto twoMonitors = [](A mode) {
    return [mode](MenuValidationInput& in) {
      in.selectedComputerMonitors = 2;
      in.displayArrangeMode = mode;
    };
  };
  const std::vector<Row> rows = {
      {"deleteMessage", base, false, {}, {}},
      {"deleteMessage", with([](auto& in) { in.deletableMessage = true; }), true, {}, {}},
      {"revokeAccess", base, false, {}, {}},
      {"revokeAccess", with([](auto& in) { in.statusRCVisible = true; }), true, {}, {}},
      {"setFrameRateModeLow", base, true, false, {}},
      {"setFrameRateModeHigh", base, true, true, {}},
      {"setFrameRateModeMedium", with([](auto& in) { in.frameRateMode = vn::app::FrameRateMode::Medium; }), true, true, {}},
      {"setDisplayScalingModeScaledSize", base, true, true, {}},
      {"setDisplayScalingModeOriginalSize", base, true, false, {}},
      {"setDisplayScalingModeFitWidth", with([](auto& in) { in.displayScalingMode = vn::app::DisplayScalingMode::FitWidth; }), true, true, {}},
      {"setDisplayScalingModeFitHeight", with([](auto& in) { in.displayScalingMode = vn::app::DisplayScalingMode::FitHeight; }), true, true, {}},
      {"switchDisableUIEffects", base, true, false, {}},
      {"switchDisableUIEffects", with([](auto& in) { in.disableUIEffects = true; }), true, true, {}},
      {"sendCtrlAltDel", base, false, {}, {}},
      {"sendCtrlAltDel", with([](auto& in) { in.canSendCtrlAltDel = true; }), true, {}, {}},
      {"switchChatFromMenu", base, true, {}, "IDS_MENU_CHAT_SHOW"},
      {"switchChatFromMenu", with([](auto& in) { in.chatButtonOn = true; }), true, {}, "IDS_MENU_CHAT_HIDE"},
      // One monitor (or no computer): single view checked whatever the mode, splits off.
      {"setArrangeModeSingleView", with([](auto& in) { in.displayArrangeMode = A::SplitVertical; }), true, true, {}},
      {"setArrangeModeSplitVert", with([](auto& in) { in.displayArrangeMode = A::SplitVertical; in.selectedComputerMonitors = 1; }), false, false, {}},
      {"setArrangeModeSplitWindow", with([](auto& in) { in.displayArrangeMode = A::SplitWindow; }), false, false, {}},
      {"setArrangeModeSingleView", with(twoMonitors(A::SplitVertical)), true, false, {}},
      {"setArrangeModeSingleView", with(twoMonitors(A::SingleView)), true, true, {}},
      {"setArrangeModeSplitWindow", with(twoMonitors(A::SplitWindow)), true, true, {}},
      {"setArrangeModeSplitVert", with(twoMonitors(A::SplitVertical)), true, true, {}},
      {"setArrangeModeSplitHorz", with(twoMonitors(A::SplitHorizontal)), true, true, {}},
      {"setArrangeModeSplitHorz", with(twoMonitors(A::SplitVertical)), true, false, {}},
      {"switchAdjustResolution", base, true, {}, {}},
  };
  for (const Row& r : rows) {
    MenuValidation v = vn::app::ValidateMenuAction(Named(r.action), r.in);
    // These checks are not fatal, so one run reports every row that disagrees, and r.action in the
    // output tells which command it was.
    EXPECT_EQ(v.enabled, r.enabled) << r.action;
    EXPECT_EQ(v.checked, r.checked) << r.action;
    EXPECT_EQ(v.textKey, r.text) << r.action;
  }
}

TEST(MenuValidationTable, AdministratorRightsByStateAndOnline) {
  struct Row {
    int32_t state;
    bool online, enabled;
    std::optional<std::string> image, text;
  };
  // State 1 is the only one whose result depends on being online. States 2 and 3 stay disabled
  // even online but keep their own image and text, while 0 and 7 stand for values outside 1 to 3:
  // disabled, with neither image nor text.
  const std::vector<Row> rows = {
      {1, true, true, "button_admin_normal", "IDS_MENU_ROOT_REQUEST"},
      {1, false, false, "button_admin_normal", "IDS_MENU_ROOT_REQUEST"},
      {2, true, false, "button_admin_requested", "IDS_MENU_ROOT_REQUESTED"},
      {3, true, false, "button_admin_granted", "IDS_MENU_ROOT_GRANTED"},
      {0, true, false, {}, {}},
      {7, true, false, {}, {}},
  };
  for (const Row& r : rows) {
    auto look = vn::app::ValidateAdminRights(r.state, r.online);
    EXPECT_EQ(look.enabled, r.enabled) << r.state;
    EXPECT_EQ(look.image, r.image) << r.state;
    EXPECT_EQ(look.textKey, r.text) << r.state;
    // The request entry's validation takes the same decision.
    MenuValidationInput in;
    // The look is passed on as input, so the menu entry must repeat its enabled flag. With state 1
    // offline, for example, both have to say false.
    in.adminRights = look;
    EXPECT_EQ(vn::app::ValidateMenuAction(vn::app::ViewCommand::RequestAdminRights, in).enabled, r.enabled);
  }
}

TEST(MaxLenFormatter, CountsUtf16UnitsAndWidensTheSign) {
  using F = vn::app::VNMaxLenFormatter;
  // A limit of 0 is a real limit and not "none": the empty string just fits and a single letter
  // does not.
  EXPECT_TRUE(F::IsPartialStringValid("", 0));
  EXPECT_FALSE(F::IsPartialStringValid("a", 0));
  EXPECT_TRUE(F::IsPartialStringValid(QString(100000, 'x'), -1));  // negative: no limit
  EXPECT_TRUE(F::IsPartialStringValid("", INT32_MIN));
  // Four UTF-8 bytes become two QChars, a surrogate pair. Limits 1 and 2 therefore tell the ways
  // of counting apart: counting characters would accept it at 1, counting bytes would refuse it at
  // 2.
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two units
  EXPECT_FALSE(F::IsPartialStringValid(pair, 1));
  EXPECT_TRUE(F::IsPartialStringValid(pair, 2));
  F f(3);
  // validate() takes the text and the cursor position by non-const reference, hence the named
  // variables instead of literals.
  QString text = "abcd";
  int pos = 4;
  // Invalid, not Intermediate, is what makes a Qt input field refuse the keystroke; an
  // Intermediate result would let the fourth character in.
  EXPECT_EQ(f.validate(text, pos), QValidator::Invalid);
  text = "abc";
  EXPECT_EQ(f.validate(text, pos), QValidator::Acceptable);
}

TEST_F(ViewSettingsTest, FreshInstallationDefaults) {
  // Nothing has been stored by this test, so the values below are the fallbacks that loadViewModes
  // uses for missing keys.
  st().loadViewModes(*services->defaults);
  EXPECT_EQ(st().displayArrangeMode, vn::app::DisplayArrangeMode::SingleView);
  EXPECT_EQ(st().displayScalingMode, vn::app::DisplayScalingMode::FitInside);
  EXPECT_EQ(st().frameRateMode, vn::app::FrameRateMode::High);
  EXPECT_FALSE(st().disableUIEffects);
  EXPECT_FALSE(st().adjustResolution);
  EXPECT_EQ(vn::app::FrameRateFor(st().frameRateMode), 30);
}

TEST_F(ViewSettingsTest, StreamSettingsGoOncePerGroupWithOnlyTheChangedValue) {
  // Two sessions in two groups, so each action has to produce two messages, one per group.
  st().rdcConnections = {{"g1", "n1"}, {"g2", "n2"}};
  app().viewSettings().setFrameRateMode(vn::app::FrameRateMode::Medium);
  app().viewSettings().switchDisableUIEffects();
  app().viewSettings().switchAdjustResolution();
  // Fields not named in the braces keep their defaults, so the comparison also fails if an action
  // resends a setting it did not change. The order counts too: by action, then g1 before g2. The
  // last member, the monitor set, stays empty for all of them.
  const std::vector<StreamMessage> expected = {
      {"g1", {.frameRate = 10}, std::nullopt},         {"g2", {.frameRate = 10}, std::nullopt},
      {"g1", {.disableUIEffects = true}, std::nullopt}, {"g2", {.disableUIEffects = true}, std::nullopt},
      {"g1", {.adjustResolution = true}, std::nullopt}, {"g2", {.adjustResolution = true}, std::nullopt},
  };
  EXPECT_EQ(services->stream->sent, expected);
  // Each setting is stored; a reload reads them back.
  AppDelegateState fresh;
  // A second state object reads the same store, which shows that the values were really written
  // and not just kept in st().
  fresh.loadViewModes(*services->defaults);
  EXPECT_EQ(fresh.frameRateMode, vn::app::FrameRateMode::Medium);
  EXPECT_TRUE(fresh.disableUIEffects);
  EXPECT_TRUE(fresh.adjustResolution);
  // Scaling goes to the windows only.
  services->stream->sent.clear();
  app().viewSettings().setDisplayScalingMode(vn::app::DisplayScalingMode::FitWidth);
  EXPECT_TRUE(services->stream->sent.empty());
  EXPECT_EQ(services->defaults->integerForKey("DisplayScalingMode"), 1);
}

TEST_F(ViewSettingsTest, ArrangeModeTransitions) {
  AddComputer("u1", "n1", {2, 0, 1});  // ids 10, 11, 12; lowest index is id 11
  // g9 belongs to another computer; it is there to show that a change of monitors on n1 does not
  // reach it.
  st().rdcConnections = {{"g1", "n1"}, {"g9", "n9"}};
  Select("u1", "n1", {12});
  // Single view -> split vertical: every monitor selected and sent to n1's session only.
  app().viewSettings().setArrangeMode(vn::app::DisplayArrangeMode::SplitVertical);
  EXPECT_EQ(st().displayArrangeMode, vn::app::DisplayArrangeMode::SplitVertical);
  EXPECT_EQ(st().currentMonitors, (std::set<int64_t>{10, 11, 12}));
  ASSERT_EQ(services->stream->sent.size(), 1u);
  EXPECT_EQ(services->stream->sent[0], (StreamMessage{"g1", {}, std::set<int32_t>{10, 11, 12}}));
  // Split window -> split horizontal keeps the set and sends nothing.
  st().currentMonitors = {10, 12};
  app().viewSettings().setArrangeMode(vn::app::DisplayArrangeMode::SplitWindow);
  app().viewSettings().setArrangeMode(vn::app::DisplayArrangeMode::SplitHorizontal);
  EXPECT_EQ(st().displayArrangeMode, vn::app::DisplayArrangeMode::SplitHorizontal);
  EXPECT_EQ(st().currentMonitors, (std::set<int64_t>{10, 12}));
  EXPECT_EQ(services->stream->sent.size(), 1u);
  // -> single view keeps one monitor: the one of the lowest index (id 12, index 1).
  app().viewSettings().setArrangeMode(vn::app::DisplayArrangeMode::SingleView);
  // Of the remaining 10 (index 2) and 12 (index 1), 12 wins. Monitor 11 has index 0 but is no
  // longer in the set, so it is not a candidate.
  EXPECT_EQ(st().currentMonitors, (std::set<int64_t>{12}));
  EXPECT_EQ(services->defaults->integerForKey("DisplayArrangeMode"), 0);
  // Single view on an unknown computer: no selection of all, the set kept as one id.
  Select("u1", "nX", {5, 3});
  app().viewSettings().setArrangeMode(vn::app::DisplayArrangeMode::SplitVertical);
  EXPECT_EQ(st().currentMonitors, (std::set<int64_t>{3, 5}));
}

TEST_F(ViewSettingsTest, CtrlAltDelGoesToExactlyOneWindow) {
  // The ids 10, 11 and 12 get the indexes 1, 0 and 2, so the lowest index is neither the first nor
  // the last monitor, and picking by position would be noticed.
  auto node = AddComputer("u1", "n1", {1, 0, 2});
  std::vector<std::unique_ptr<RDCWindow>> windows;
  std::vector<std::unique_ptr<CountingRdcOwner>> owners;
  for (auto& m : node->monitors()) {
    // Each window gets its own counting owner, at the same position as its monitor in the list, so
    // owners[1] belongs to id 11.
    owners.push_back(std::make_unique<CountingRdcOwner>());
    windows.push_back(std::make_unique<RDCWindow>(QRect(0, 0, 200, 100)));
    windows.back()->setOwner(owners.back().get());
    m->window = windows.back().get();
  }
  Select("u1", "n1", {10, 11, 12});
  app().viewSettings().sendCtrlAltDel();
  // The sum shows that one window alone was served; the next check shows which one.
  EXPECT_EQ(owners[0]->ctrlAltDels() + owners[1]->ctrlAltDels() + owners[2]->ctrlAltDels(), 1);
  EXPECT_EQ(owners[1]->ctrlAltDels(), 1);  // id 11 has index 0
  // No selected computer: nothing.
  Select("u1", "nX", {10});
  app().viewSettings().sendCtrlAltDel();
  // The count is still 1 from the first call, so the second call added nothing.
  EXPECT_EQ(owners[1]->ctrlAltDels(), 1);
}

TEST_F(ViewSettingsTest, EntriesAreValidatedByTheirCommand) {
  AddComputer("u1", "n1", {0});
  Select("u1", "n1", {10});
  // The stored mode asks for a split, but the computer has one monitor: the menu must show single
  // view checked and the split entry disabled and unchecked.
  st().displayArrangeMode = vn::app::DisplayArrangeMode::SplitVertical;
  QMenu menu;
  auto entry = [&](const char* action) {
    QAction* a = app().viewSettings().makeAction(Named(action), action, &menu);
    menu.addAction(a);
    return a;
  };
  QAction* single = entry("setArrangeModeSingleView");
  QAction* vert = entry("setArrangeModeSplitVert");
  QAction* chat = entry("switchChatFromMenu");
  QAction* ctrlAltDel = entry("sendCtrlAltDel");
  QAction* rights = entry("requestAdminRights");
  // The rights entry carries its node as a property, which validation uses to look up the state
  // and whether that node is online.
  rights->setProperty(vn::app::kNodeIdProperty, QString("n1"));
  // State 1 allows a request, but n1 is not in the online list yet, so the entry gets its text and
  // icon and stays disabled.
  services->rights->states["n1"] = 1;  // offline
  QPushButton chatButton;
  chatButton.setCheckable(true);
  chatButton.setChecked(true);
  app().toolbar().useChatSwitch(&chatButton);
  app().viewSettings().validateMenu(&menu);
  EXPECT_TRUE(single->isChecked());
  EXPECT_FALSE(vert->isEnabled());
  EXPECT_FALSE(vert->isChecked());
  EXPECT_EQ(chat->text().toStdString(), L("IDS_MENU_CHAT_HIDE"));
  EXPECT_FALSE(ctrlAltDel->isEnabled());
  EXPECT_EQ(rights->text().toStdString(), L("IDS_MENU_ROOT_REQUEST"));
  EXPECT_FALSE(rights->isEnabled());
  EXPECT_FALSE(rights->icon().isNull());
  // Online: enabled. The checks run again each time the menu opens.
  services->rights->online["u1"] = {"n1"};
  services->allowCtrlAltDel("n1");
  app().viewSettings().installValidation(&menu);
  // The signal is emitted by hand, so the installed validation runs without a menu appearing on
  // screen. Both entries change from disabled to enabled with no direct call to validateMenu.
  emit menu.aboutToShow();
  EXPECT_TRUE(rights->isEnabled());
  EXPECT_TRUE(ctrlAltDel->isEnabled());
  // chatButton is a local variable, so the toolbar is told to let go of it before it is destroyed
  // at the end of the test.
  app().toolbar().useChatSwitch(nullptr);
}

TEST_F(ViewSettingsTest, DeleteEntryEnabledOnlyForAMessageOfOurOwn) {
  st().clientId = "c1";
  auto chat = model->chatForUser("c1");
  // The two messages sit in the same chat and differ in their third argument: op7 here, and c1,
  // equal to st().clientId, in the next one. Only the op7 message can be deleted.
  chat->addMessage(std::make_shared<VNChatItemMessage>("m-op", "c1", "op7", 1, "hi", std::nullopt));
  chat->addMessage(std::make_shared<VNChatItemMessage>("m-client", "c1", "c1", 2, "hello", std::nullopt));
  QMenu menu;
  QAction& entry = *app().viewSettings().makeAction(vn::app::ViewCommand::DeleteMessage, "Delete", &menu);
  // One entry is reused with a new message id for each case, so validation must also disable it
  // again after m-op enabled it. An id found in no chat and an empty id both give disabled.
  for (auto [id, enabled] : std::vector<std::pair<const char*, bool>>{
           {"m-op", true}, {"m-client", false}, {"m-gone", false}, {"", false}}) {
    entry.setProperty(vn::app::kMessageIdProperty, QString(id));
    // validate() returns its decision and also applies it to the action, so both are checked.
    EXPECT_EQ(app().viewSettings().validate(&entry), enabled) << id;
    EXPECT_EQ(entry.isEnabled(), enabled) << id;
  }
}

TEST_F(ViewSettingsTest, AdministratorRightsRequestGoesToTheEntrysNodeElseTheSelection) {
  QAction entry;
  entry.setProperty(vn::app::kNodeIdProperty, QString("n7"));
  app().viewSettings().requestAdminRights(&entry);
  app().viewSettings().requestAdminRights(nullptr);  // no selection: nothing
  // An empty monitor set is enough here, since the request needs only the selected node.
  Select("u1", "n1", {});
  app().viewSettings().requestAdminRights(nullptr);
  // Three calls leave two requests: n7 from the entry's property, nothing for the call without
  // entry or selection, then n1 from the selection.
  EXPECT_EQ(services->rights->requests, (std::vector<std::string>{"n7", "n1"}));
}

}  // namespace
}  // namespace vn::test
