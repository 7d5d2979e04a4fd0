// Common controls on a real X server (the private Xvfb), driven by the real pointer and
// keyboard through XTest: a button's hover and pressed states and a click that passes
// through a button whose interaction is disabled, a click on a link range reaching the
// link's delegate, and typing into the message field.
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cmath>
#include <cstdlib>

#include "app/views/Controls.h"
#include "tests/app/X11InputTest.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace vn::test {
namespace {

// Key symbols (X11/keysymdef.h) of the keys typed here.
constexpr unsigned long kReturn = 0xff0d;

using ControlsX11 = X11InputTest;

// Counts the presses that reach it.
class Target : public QWidget {
 public:
  using QWidget::QWidget;
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    ++presses;
    QWidget::mousePressEvent(e);
  }
};

TEST_F(ControlsX11, ButtonHoverAndPressFollowThePointerAndDisabledInteractionPassesClicks) {
  Target window;
  VNReqButton button("Allow", &window);
  button.setGeometry(20, 20, 120, 40);
  int clicks = 0;
  QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
  Show(window, {200, 100});
  const QPoint centre = button.mapToGlobal(button.rect().center());
  const QPoint outside = window.mapToGlobal(QPoint(180, 90));

  Move(outside);
  ASSERT_TRUE(WaitFor([&] { return window.underMouse(); }));
  EXPECT_FALSE(button.isHovered());
  Move(centre);
  ASSERT_TRUE(WaitFor([&] { return button.isHovered(); }));
  EXPECT_NEAR(button.calcBgColor().alphaF(), 0.2, 0.01);
  EXPECT_TRUE(HasMoreThanOneColour(SaveScreenshot(&button, "VNReqButton-hovered-x11")));
  Button(true);
  ASSERT_TRUE(WaitFor([&] { return button.isDown(); }));
  EXPECT_NEAR(button.calcBgColor().alphaF(), 0.27, 0.01);
  Button(false);
  ASSERT_TRUE(WaitFor([&] { return clicks == 1; }));
  EXPECT_FALSE(button.isDown());
  Move(outside);
  ASSERT_TRUE(WaitFor([&] { return !button.isHovered(); }));
  EXPECT_NEAR(button.calcBgColor().alphaF(), 0.12, 0.01);
  EXPECT_EQ(window.presses, 0);

  // Disabled interaction: the same click lands on the window below, the button stays idle.
  button.setIsInteractionDisabled(true);
  Click(centre);
  ASSERT_TRUE(WaitFor([&] { return window.presses == 1; }));
  SpinFor(50);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(button.isHovered());
  button.setIsInteractionDisabled(false);
  Click(centre);
  ASSERT_TRUE(WaitFor([&] { return clicks == 2; }));
  EXPECT_EQ(window.presses, 1);
}

struct LinkRecorder : HyperlinkTextFieldDelegate {
  std::vector<QString> urls;
  void linkClicked(HyperlinkTextField*, const QString& url) override { urls.push_back(url); }
};

TEST_F(ControlsX11, AClickOnALinkRangeReachesTheDelegateAndOtherTextDoesNot) {
  QWidget window;
  HyperlinkTextField field(&window);
  field.setGeometry(10, 10, 300, 40);
  LinkRecorder rec;
  const QString title = "Read the help at www.example.com today";
  const int start = static_cast<int>(title.indexOf("www."));
  field.setDelegate(&rec, "http://www.example.com", title, start, 15);
  Show(window, {320, 60});
  const auto links = field.hyperlinkInfos();
  ASSERT_EQ(links.size(), 1u);
  const QPoint onLink = field.mapToGlobal(links[0].rect.center().toPoint());
  const QPoint onText = field.mapToGlobal(QPoint(5, static_cast<int>(links[0].rect.center().y())));

  Move(onText);
  SpinFor(50);
  Move(onLink);
  ASSERT_TRUE(WaitFor([&] { return field.cursor().shape() == Qt::PointingHandCursor; }));
  Click(onLink);
  ASSERT_TRUE(WaitFor([&] { return !rec.urls.empty(); }));
  EXPECT_EQ(rec.urls, std::vector<QString>{"http://www.example.com"});
  Click(onText);
  ASSERT_TRUE(WaitFor([&] { return field.cursor().shape() != Qt::PointingHandCursor; }));
  SpinFor(100);
  EXPECT_EQ(rec.urls.size(), 1u);
}

struct FocusRecorder : VNTextFieldDelegate {
  int became = 0, resigned = 0;
  bool textFieldDidBecomeFirstResponder(VNTextField*) override { return ++became, true; }
  bool textFieldDidResignFirstResponder(VNTextField*) override { return ++resigned, true; }
};

TEST_F(ControlsX11, TypingIntoTheMessageFieldGrowsItAndFocusChangesReachTheDelegate) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* other = new QLineEdit(&window);
  auto* field = new VNTextField(&window);
  column->addWidget(other);
  column->addStretch(1);
  column->addWidget(field);
  FocusRecorder rec;
  field->setCustomDelegate(&rec);
  other->setFocus();
  Show(window, {240, 300});
  const int oneLine = field->height();

  Click(field->mapToGlobal(field->rect().center()));
  ASSERT_TRUE(WaitFor([&] { return field->hasFocus() && rec.became >= 1; }));
  for (unsigned long key : {0x61ul, 0x62ul}) Type(key);  // "a", "b"
  Type(kReturn);
  Type(0x63);  // "c"
  ASSERT_TRUE(WaitFor([&] { return field->toPlainText() == "ab\nc"; })) << field->toPlainText().toStdString();
  // Return made a second line and the field grew by one line for it.
  ASSERT_TRUE(WaitFor([&] { return field->height() > oneLine && window.rect().contains(field->geometry()); }));
  const int line = static_cast<int>(std::ceil(field->document()->begin().layout()->lineAt(0).height()));
  EXPECT_NEAR(field->height() - oneLine, line, 1);
  SpinFor(100);  // painted on the server before its pixels are taken
  EXPECT_TRUE(HasMoreThanOneColour(SaveScreenshot(field, "VNTextField-typed-x11")));

  const int resignedBefore = rec.resigned;
  Click(other->mapToGlobal(other->rect().center()));
  ASSERT_TRUE(WaitFor([&] { return other->hasFocus() && rec.resigned > resignedBefore; }));
}

}  // namespace
}  // namespace vn::test
