// Common controls on the offscreen platform: colours, button sizes, shapes and states,
// the growing text field, link records and clicks, the permission line, the request
// banner's shape and the spinner; each control is saved as a screenshot in its states.
#include "app/views/Controls.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QKeyEvent>
#include <QTextCursor>
#include <QVBoxLayout>

#include <set>

#include "tests/app/AppTestEnv.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace vn::test {
namespace {

class ControlsTest : public AppTest {};

// grab() renders the widget through its own paint code into a pixmap, so a colour can be read even
// from a widget that was never shown.
QRgb Pixel(QWidget* w, int x, int y) { return w->grab().toImage().pixel(x, y); }
// QImage::pixel() and QColor::rgb() carry alpha in the top byte, so an opaque 0x27C1B6 has to be
// compared as 0xFF27C1B6.
QRgb Rgb(uint32_t v) { return 0xFF000000u | v; }

// Saves the picture and fails on a single flat colour, which would mean that the control drew
// nothing. The check is an EXPECT, so the calling test goes on to its other states.
void Shot(QWidget* w, const QString& name) {
  QImage image = SaveScreenshot(w, name);
  EXPECT_TRUE(HasMoreThanOneColour(image)) << name.toStdString();
}

TEST_F(ControlsTest, ColoursFromIntegersAndHexTexts) {
  QColor c = VNColor::colorWithInt(0xFF27C1B6);  // the top byte is ignored
  EXPECT_EQ(c.red(), 39);
  EXPECT_EQ(c.green(), 193);
  EXPECT_EQ(c.blue(), 182);
  EXPECT_EQ(c.alpha(), 255);
  // The prefix and letter case make no difference, and parsing ends at the first character that is
  // not a hex digit: "27C1B6zz" still gives 0x27C1B6.
  for (const char* text : {"27C1B6", "#27C1B6", "#0x27c1b6", "27C1B6zz"}) EXPECT_EQ(VNColor::colorWithHex(text).rgb(), Rgb(0x27C1B6)) << text;
  // A text without any hex digit gives opaque black instead of an invalid colour.
  for (const char* text : {"", "#", "zz"}) EXPECT_EQ(VNColor::colorWithHex(text).rgb(), Rgb(0)) << text;
  EXPECT_EQ(VNColor::colorWithIntRGB(46, 47, 48).rgb(), Rgb(0x2E2F30));
  // One number fills all three channels: 128 is 0x80, hence 0x808080.
  EXPECT_EQ(VNColor::colorWithNumber(128).rgb(), Rgb(0x808080));
  EXPECT_NEAR(VNColor::colorWithInt(0x2E2F30, 0.27).alphaF(), 0.27, 0.01);
}

TEST_F(ControlsTest, ButtonSizesFollowThePadding) {
  VNButton plain("Allow");
  VNButton padded("Allow");
  padded.setPadding(4);
  VNReqButton req("Allow");
  req.setPadding(4);
  // Padding counts on both sides of each axis, so 4 adds 2 * 4 = 8 to the width and to the height.
  EXPECT_EQ(padded.sizeHint(), plain.sizeHint() + QSize(8, 8));
  // The request button is 10 wider than its padding accounts for (8 + 10 = 18), while its height
  // grows by the padding alone.
  EXPECT_EQ(req.sizeHint(), plain.sizeHint() + QSize(18, 8));
}

TEST_F(ControlsTest, ButtonDrawsItsRoundedBackgroundAndColoursByState) {
  VNButton b("OK");
  b.resize(80, 30);
  EXPECT_EQ(b.cornerRadius(), 5);
  b.setBgColor(VNColor::colorWithInt(0xFA5F55));
  b.setTextColor(QColor(Qt::white));
  b.setCornerRadius(10);
  // Row 15 is the middle of the 30 high button. With radius 10 the corners take up rows 0 to 9 and
  // 20 to 29, so the left edge is straight here and x = 3 lies in the fill.
  EXPECT_EQ(Pixel(&b, 3, 15), Rgb(0xFA5F55));
  EXPECT_NE(Pixel(&b, 0, 0), Rgb(0xFA5F55));  // the corner is cut
  Shot(&b, "VNButton-red-radius10");
  // nullopt removes the colour set above, and the calc methods then fall back to white for the
  // background and black for the text.
  b.setBgColor(std::nullopt);
  EXPECT_EQ(b.calcBgColor(), QColor(Qt::white));
  b.setTextColor(std::nullopt);
  EXPECT_EQ(b.calcTextColor(), QColor(Qt::black));

  VNReqButton req("Deny");
  req.resize(80, 30);
  EXPECT_NEAR(req.calcBgColor().alphaF(), 0.12, 0.01);
  // The event is made by hand and sendEvent() delivers it before returning, so the hover state can
  // be read on the next line without a real pointer or an event loop.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&req, &enter);
  EXPECT_TRUE(req.isHovered());
  EXPECT_NEAR(req.calcBgColor().alphaF(), 0.2, 0.01);
  Shot(&req, "VNReqButton-hovered");
  // The button is still hovered here, so this also checks precedence: pressed (0.27) wins over
  // hovered (0.2).
  req.setDown(true);
  EXPECT_NEAR(req.calcBgColor().alphaF(), 0.27, 0.01);
  Shot(&req, "VNReqButton-pressed");
  req.setDown(false);
  EXPECT_EQ(req.calcTextColor().rgb(), Rgb(0x2E2F30));
  // Hidden and shown again: not hovered.
  req.show();
  // The hover from the enter event is still set at this point, as no leave event has been sent.
  // Hiding has to clear it, or the button would come back looking hovered.
  req.hide();
  req.show();
  EXPECT_FALSE(req.isHovered());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&req, &leave);
  EXPECT_FALSE(req.isHovered());
  Shot(&req, "VNReqButton-normal");
}

TEST_F(ControlsTest, InteractionDisabledButtonsLetClicksThroughToTheWidgetBelow) {
  QWidget parent;
  parent.resize(100, 100);
  QWidget below(&parent);
  below.setGeometry(0, 0, 100, 100);
  // Created after its sibling, the button is stacked above it, so childAt() finds the button first
  // wherever the two overlap.
  VNButton button("x", &parent);
  button.setGeometry(10, 10, 50, 30);
  EXPECT_EQ(parent.childAt(20, 20), &button);
  button.setIsInteractionDisabled(true);
  EXPECT_EQ(parent.childAt(20, 20), &below);
  button.setIsInteractionDisabled(false);
  EXPECT_EQ(parent.childAt(20, 20), &button);
}

struct FocusRecorder : VNTextFieldDelegate {
  int became = 0, resigned = 0;
  // The comma operator counts the call and then returns true.
  bool textFieldDidBecomeFirstResponder(VNTextField*) override { return ++became, true; }
  bool textFieldDidResignFirstResponder(VNTextField*) override { return ++resigned, true; }
};

// The lines the field shows whole (distinct cursor lines inside its viewport), and whether
// its viewport has room for one more line than it shows.
struct ShownLines {
  int lines = 0;
  bool room = false;
};
// Walks the cursor through every position of the document and collects the tops of the cursor
// rectangles that lie wholly inside the viewport. Positions on one line share a top, so the size
// of the set is the number of lines; a line cut off by the viewport's edge is not counted.
ShownLines Shown(VNTextField& field) {
  std::set<int> tops;
  int lineHeight = 0;
  const QRect view = field.viewport()->rect();
  QTextCursor c(field.document());
  // characterCount() includes the final paragraph separator, so an empty document still has
  // position 0 to visit and counts as one line.
  for (int pos = 0; pos < field.document()->characterCount(); ++pos) {
    c.setPosition(pos);
    const QRect r = field.cursorRect(c);
    lineHeight = std::max(lineHeight, r.height());
    if (view.contains(r)) tops.insert(r.top());
  }
  const int margin = static_cast<int>(2 * field.document()->documentMargin());
  // With three lines of height 16 shown, there is room when the viewport without its top and
  // bottom margins is at least 4 * 16 = 64 high.
  return {static_cast<int>(tops.size()), view.height() - margin >= (static_cast<int>(tops.size()) + 1) * lineHeight};
}

TEST_F(ControlsTest, TextFieldGrowsWithItsLinesUpToEightThenScrollsAndShrinksBack) {
  QWidget panel;
  auto* column = new QVBoxLayout(&panel);
  auto* above = new QWidget(&panel);
  above->setMinimumHeight(50);
  auto* field = new VNTextField(&panel);
  // Only this widget has a stretch factor, so it takes the spare height and the field below is
  // left at the height it asks for.
  column->addWidget(above, 1);
  column->addWidget(field);
  panel.resize(240, 400);
  panel.show();
  const QString paragraph = QString("word ").repeated(25).trimmed();  // wraps at this width
  struct Case {
    QString text;
    int lines;  // 0: as many as the paragraph wraps to (more than one)
    bool scrolls;
  } cases[] = {
      {"", 1, false},
      {"a\nb\nc", 3, false},
      {"a\n" + paragraph, 0, false},  // a wrapped block after the first
      {QString("line\n").repeated(7) + "line", 8, false},
      {QString("line\n").repeated(20), 8, true},
      {"one", 1, false},  // shrinks back
  };
  // The cases run in order on the same field, so the last one starts from the full, scrolling
  // field and really tests shrinking.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text.left(20).toStdString());
    field->setPlainText(k.text);
    // Where the paragraph wraps depends on the font, so for 0 the expected count comes from the
    // field itself and is then checked against what the viewport shows.
    const int want = k.lines ? k.lines : field->lineCount();
    if (!k.lines) {
      // More than two lines proves that the paragraph wrapped, since "a" takes the first; staying
      // below the maximum keeps the height limit out of this case.
      EXPECT_GT(want, 2);
      EXPECT_LT(want, VNTextField::kMaxLines);
    }
    // Its new height at once, and its place once the layout has run.
    ASSERT_TRUE(WaitFor([&] {
      return field->height() == field->sizeHint().height() && panel.rect().contains(field->geometry());
    }));
    const ShownLines shown = Shown(*field);
    EXPECT_EQ(shown.lines, want);
    // Together with the line count this pins the height from both sides: too low a field would cut
    // a line, too high a one would leave room for another.
    EXPECT_FALSE(shown.room);
    EXPECT_EQ(field->verticalScrollBar()->maximum() > 0, k.scrolls);
    if (k.lines == 8 && !k.scrolls) Shot(&panel, "VNTextField-eight-lines");
  }

  // Outside any layout the field sizes itself; typing grows it line by line.
  VNTextField alone;
  alone.resize(200, 30);
  alone.show();
  EXPECT_TRUE(WaitFor([&] { return Shown(alone).lines == 1; }));
  auto type = [&](int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text), release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(&alone, &press);
    QApplication::sendEvent(&alone, &release);
  };
  // The letter's offset gives its key code: 'b' - 'a' is 1, so "b" is sent as Qt::Key_B.
  for (QChar ch : QString("abc")) type(Qt::Key_A + (ch.unicode() - 'a'), ch);
  type(Qt::Key_Return, "\r");
  for (QChar ch : QString("def")) type(Qt::Key_A + (ch.unicode() - 'a'), ch);
  EXPECT_EQ(alone.toPlainText(), "abc\ndef");
  EXPECT_TRUE(WaitFor([&] { return Shown(alone).lines == 2; }));
  EXPECT_FALSE(Shown(alone).room);
}

TEST_F(ControlsTest, TextFieldReportsFocus) {
  VNTextField field;
  FocusRecorder rec;
  field.setCustomDelegate(&rec);
  // Focus events are sent directly, so the test doesn't depend on the window being shown or
  // active.
  QFocusEvent in(QEvent::FocusIn), out(QEvent::FocusOut);
  QApplication::sendEvent(&field, &in);
  QApplication::sendEvent(&field, &out);
  EXPECT_EQ(rec.became, 1);
  EXPECT_EQ(rec.resigned, 1);
}

struct LinkRecorder : HyperlinkTextFieldDelegate {
  std::vector<QString> urls;
  void linkClicked(HyperlinkTextField*, const QString& url) override { urls.push_back(url); }
};

void Click(QWidget* w, QPointF at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // buttons() describes the state after the event, so the release names the left button as its
  // cause but has no button held any more.
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

TEST_F(ControlsTest, LinkRecordsAndClicks) {
  HyperlinkTextField field;
  field.resize(400, 40);
  LinkRecorder rec;
  QString text = "Read the terms on our web site today.";
  // "Read the terms on " is 18 characters long, so the range covers 18 to 29.
  field.setDelegate(&rec, "https://example.com/terms", text, 18, 12);  // "our web site"
  auto links = field.hyperlinkInfos();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].start, 18);
  EXPECT_EQ(links[0].length, 12);
  EXPECT_EQ(links[0].url, "https://example.com/terms");
  // No colour given: underlined, colour unchanged.
  QTextCursor c(field.document());
  // charFormat() describes the character before the cursor, so position 20 reads character 19,
  // which is inside the link.
  c.setPosition(20);
  EXPECT_TRUE(c.charFormat().fontUnderline());
  EXPECT_FALSE(c.charFormat().hasProperty(QTextFormat::ForegroundBrush));
  Shot(&field, "HyperlinkTextField");

  Click(&field, links[0].rect.center());
  ASSERT_EQ(rec.urls.size(), 1u);
  EXPECT_EQ(rec.urls[0], "https://example.com/terms");
  Click(&field, QPointF(2, links[0].rect.center().y()));  // "Read": not a link
  Click(&field, QPointF(395, 35));                          // no character
  EXPECT_EQ(rec.urls.size(), 1u);

  // A link over two lines has one record per line, all with the same range.
  field.resize(90, 200);
  // The text has 31 characters, so the range from 2 with length 29 runs to its end. At width 90 it
  // has to wrap; the number of lines depends on the font, hence the check for at least two.
  field.setDelegate(&rec, "https://example.com/a", "x aaaa bbbb cccc dddd eeee ffff", 2, 29, VNColor::colorWithInt(0x606367));
  auto wrapped = field.hyperlinkInfos();
  ASSERT_GE(wrapped.size(), 2u);
  for (const auto& l : wrapped) EXPECT_EQ(l.start, 2);
  // The second line's rectangle must answer to clicks as well, not just the one where the link
  // begins.
  Click(&field, wrapped[1].rect.center());
  EXPECT_EQ(rec.urls.size(), 2u);

  // A peer's text with markup stays text.
  field.setText("<b>x</b>");
  EXPECT_EQ(field.text(), "<b>x</b>");
  EXPECT_TRUE(field.hyperlinkInfos().empty());
}

TEST_F(ControlsTest, PermissionLineColoursByState) {
  PermissionStatusView view;
  view.resize(240, 30);
  view.setName("Screen Recording");
  for (bool granted : {false, true}) {
    view.setGranted(granted);
    // Runs the layout now, because the geometry read below would otherwise wait for the event
    // loop.
    view.layout()->activate();
    EXPECT_EQ(view.statusTextField()->text(), Localizer::text(granted ? "IDS_PERMISSION_GRANTED" : "IDS_PERMISSION_DENIED"));
    EXPECT_EQ(view.nameTextField()->palette().color(QPalette::WindowText).rgb(), Rgb(granted ? 0x007B70 : 0xB4190F));
    QImage image = view.grab().toImage();
    QRect bar = view.barRect();
    EXPECT_EQ(bar.width(), 3);
    // The bar is 3 wide and starts 6 left of the background, which leaves a gap of 3 between them.
    EXPECT_EQ(bar.left(), view.bgView()->geometry().left() - 6);
    EXPECT_EQ(image.pixel(bar.left() + 1, bar.center().y()), Rgb(granted ? 0x27C1B6 : 0xFA5F55));
    EXPECT_EQ(image.pixel(view.bgView()->geometry().right() - 2, bar.top() + 1), Rgb(granted ? 0xD2E6E5 : 0xF8E5E5));
    Shot(&view, granted ? "PermissionStatusView-granted" : "PermissionStatusView-denied");
  }
}

TEST_F(ControlsTest, RequestBannerHasItsPointerAtTheTop) {
  QWidget holder;
  // The holder paints white behind the banner, so a pixel the banner leaves undrawn reads as
  // exactly 0xFFFFFF.
  holder.setAutoFillBackground(true);
  QPalette p = holder.palette();
  p.setColor(QPalette::Window, Qt::white);
  holder.setPalette(p);
  holder.resize(200, 60);
  VN2ReqView banner(&holder);
  banner.setGeometry(0, 0, 200, 60);
  QImage image = holder.grab().toImage();
  EXPECT_EQ(image.pixel(40, 5), Rgb(0xFFF7D9));    // inside the pointer, near its tip
  EXPECT_EQ(image.pixel(10, 5), Rgb(0xFFFFFF));    // beside the pointer: nothing drawn
  EXPECT_EQ(image.pixel(100, 40), Rgb(0xFFF7D9));  // the box
  // Its top edge, 12 below the tip (the line may be smoothed over two rows).
  int darkest = 255;
  for (int y = 10; y <= 13; ++y) darkest = std::min(darkest, qGray(image.pixel(100, y)));
  // The fill has grey 245 and the stroke 217. A stroke smoothed evenly over two rows still gives
  // about 231 on the fill, or 236 on white, and both are below the limit of 237.
  EXPECT_LT(darkest, qGray(Rgb(0xFFF7D9)) - 8);  // darker than the fill: the 0xD9D9D9 stroke
  EXPECT_GT(qGray(image.pixel(100, 4)), qGray(Rgb(0xF0F0F0)));  // above the edge: nothing
  Shot(&holder, "VN2ReqView");
}

TEST_F(ControlsTest, SpinnerTurnsInEightStepsAndHidesOnStop) {
  VNProgress spinner;
  spinner.resize(32, 32);
  ASSERT_FALSE(spinner.progressImage().isNull());
  QImage at0 = spinner.grab().toImage();
  spinner.rotate();
  QImage at1 = spinner.grab().toImage();
  EXPECT_NE(at0, at1);
  // With the turn above this makes eight, which brings the angle back to 0. The picture must then
  // equal the first one exactly, so no error may build up from turn to turn.
  for (int i = 0; i < 7; ++i) spinner.rotate();
  EXPECT_EQ(spinner.angle(), 0);
  EXPECT_EQ(spinner.grab().toImage(), at0);
  Shot(&spinner, "VNProgress");

  spinner.start();
  spinner.start();  // one timer
  EXPECT_TRUE(spinner.running());
  EXPECT_TRUE(spinner.isVisible());
  // Two steps prove that the timer repeats; 5000 is a generous limit for a slow machine.
  EXPECT_TRUE(WaitFor([&] { return spinner.angle() >= 2; }, 5000));
  // A single stop has to end the spinning although start was called twice.
  spinner.stop();
  EXPECT_FALSE(spinner.running());
  EXPECT_FALSE(spinner.isVisible());
}

}  // namespace
}  // namespace vn::test
