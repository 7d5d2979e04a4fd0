/*
 * Implements the small custom widgets and the colour helpers they paint with. The buttons, the
 * permission row, the pointer box and the spinner draw themselves from a few stored values, so a
 * setter stores its value and asks for a repaint, plus a new layout where the size depends on it.
 * The text field instead measures its wrapped lines and fixes its own height whenever text, width,
 * font or style changes. The link field keeps its text in a document whose characters carry the
 * link address, and both the pointer shape and the click are worked out from that document, laid
 * out at the widget's current width.
 */
#include "app/views/Controls.h"

#include <QAbstractTextDocumentLayout>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

#include "app/Localizer.h"
#include "app/VNChatItems.h"

// ---- Colours ----

QColor VNColor::colorWithInt(uint32_t v) {
  return QColor::fromRgbF(((v >> 16) & 0xFF) / 255.0f, ((v >> 8) & 0xFF) / 255.0f, (v & 0xFF) / 255.0f, 1.0f);
}

// The opacity runs from 0 to 1 and replaces the full opacity set by the one-argument form.
QColor VNColor::colorWithInt(uint32_t value, double opacity) {
  QColor c = colorWithInt(value);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

// Accepts digits with a leading #, a leading 0x, both in that order, or neither. Reading stops at
// the first character that is not a hex digit, so "12G4" gives 0x12, a very dark blue, and text
// without digits gives black. Only the low 24 bits count: "FF112233" gives the same colour as
// "112233".
QColor VNColor::colorWithHex(const QString& text) {
  QString s = text;
  if (s.startsWith('#')) s.remove(0, 1);
  if (s.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive)) s.remove(0, 2);
  uint32_t v = 0;
  for (QChar c : s) {
    int d = QStringLiteral("0123456789abcdef").indexOf(c.toLower());
    if (d < 0) break;
    v = (v << 4) | static_cast<uint32_t>(d);  // wraps like a 32-bit scanner past 8 digits
  }
  return colorWithInt(v);
}

// Components are on the 0 to 255 scale but may be fractional, so 127.5 gives exactly half
// intensity.
QColor VNColor::colorWithIntRGB(double r, double g, double b) {
  return QColor::fromRgbF(static_cast<float>(r / 255), static_cast<float>(g / 255), static_cast<float>(b / 255), 1.0f);
}

QColor VNColor::colorWithNumber(double n) { return colorWithIntRGB(n, n, n); }

// ---- VNButton ----

VNButton::VNButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
  setAttribute(Qt::WA_Hover);
  setFlat(true);
}

void VNButton::setIsHovered(bool on) {
  hovered_ = on;
  update();
}

void VNButton::setCornerRadius(double r) {
  cornerRadius_ = r;
  update();
}

void VNButton::setPadding(double p) {
  padding_ = p;
  updateGeometry();
  update();
}

void VNButton::setTextColor(std::optional<QColor> c) {
  textColor_ = c;
  update();
}

void VNButton::setBgColor(std::optional<QColor> c) {
  bgColor_ = c;
  update();
}

// Mouse events pass through to whatever lies beneath, while the button stays enabled in Qt's sense
// and its colours do not change.
void VNButton::setIsInteractionDisabled(bool on) {
  interactionDisabled_ = on;
  setAttribute(Qt::WA_TransparentForMouseEvents, on);
}

QColor VNButton::calcBgColor() const { return bgColor_.value_or(QColor(Qt::white)); }
QColor VNButton::calcTextColor() const { return textColor_.value_or(QColor(Qt::black)); }

// Padding is added on both sides of each dimension. It is doubled before the cut to whole pixels,
// so 2.5 adds 5 and not 4.
QSize VNButton::sizeHint() const {
  QSize s = QPushButton::sizeHint();
  int p = static_cast<int>(padding_ * 2);
  return {s.width() + p, s.height() + p};
}

void VNButton::enterEvent(QEnterEvent* e) {
  setIsHovered(true);
  QPushButton::enterEvent(e);
}

void VNButton::leaveEvent(QEvent* e) {
  setIsHovered(false);
  QPushButton::leaveEvent(e);
}

void VNButton::showEvent(QShowEvent* e) {
  // Shown again after being hidden: the pointer's entry is tracked anew.
  setIsHovered(false);
  QPushButton::showEvent(e);
}

// Replaces the push button's own painting entirely: only the rounded background, the centred text
// and the focus ring appear. Anything else a push button can show, such as an icon, would have to
// be drawn here.
void VNButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
  p.fillPath(shape, calcBgColor());
  QFont f = font();
  f.setPointSizeF(13);
  p.setFont(f);
  p.setPen(calcTextColor());
  p.drawText(rect(), Qt::AlignCenter, text());
  if (hasFocus()) {
    // The focus ring follows the corner radius.
    QPen pen(palette().color(QPalette::Highlight), 2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The two-pixel pen is centred on its path, so the rectangle is inset by one pixel to keep the
    // whole ring inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius_, cornerRadius_);
  }
}

QColor VNReqButton::calcBgColor() const {
  // Pressed is tested first because a pressed button is normally hovered as well. The tint lets
  // the surface below show through: at 0.12 over white, the red part becomes 255 - 0.12 * (255 -
  // 46), about 230.
  double opacity = isDown() ? 0.27 : isHovered() ? 0.2 : 0.12;
  return VNColor::colorWithInt(0x2E2F30, opacity);
}

QColor VNReqButton::calcTextColor() const { return VNColor::colorWithInt(0x2E2F30); }

QSize VNReqButton::sizeHint() const {
  QSize s = VNButton::sizeHint();
  return {s.width() + 10, s.height()};
}

// ---- VNTextField ----

VNTextField::VNTextField(QWidget* parent) : QPlainTextEdit(parent) {
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The height follows the text: it is fixed to the lines shown, so a layout gives the field
  // exactly that and a field outside any layout resizes itself.
  connect(document(), &QTextDocument::contentsChanged, this, [this] { fitHeight(); });
  fitHeight();
}

// Counts wrapped lines, not paragraphs, and stops at the limit even inside a paragraph: with
// paragraphs of 3 and 2 lines and a limit of 4, it takes 3 and then 1. The optional height is the
// sum over the counted lines only. The result is at least 1 for a positive limit, and a paragraph
// without laid-out lines counts as one line of the font's spacing.
int VNTextField::countLines(int limit, qreal* height) const {
  // The plain-text layout lays blocks out lazily (only those painted): lay out each block
  // counted, at the width the editor gives its document.
  auto* layout = qobject_cast<QPlainTextDocumentLayout*>(document()->documentLayout());
  const qreal fallback = QFontMetricsF(font()).lineSpacing();
  int lines = 0;
  qreal h = 0;
  for (QTextBlock b = document()->begin(); b.isValid() && lines < limit; b = b.next()) {
    if (layout) layout->ensureBlockLayout(b);
    QTextLayout* l = b.layout();
    const int n = l ? l->lineCount() : 0;
    if (n == 0) {
      ++lines;
      h += fallback;
    }
    for (int i = 0; i < n && lines < limit; ++i, ++lines) h += l->lineAt(i).height();
  }
  if (lines == 0) {
    lines = 1;
    h = fallback;
  }
  if (height) *height = h;
  return lines;
}

int VNTextField::lineCount() const { return countLines(std::numeric_limits<int>::max()); }

QSize VNTextField::sizeHint() const {
  qreal text = 0;
  countLines(kMaxLines, &text);
  const QMargins m = contentsMargins();
  // The editor scrolls unless the viewport is at least one pixel taller than the lines and
  // both document margins.
  const int h = static_cast<int>(std::ceil(text + 2 * document()->documentMargin())) + 1 + m.top() + m.bottom();
  return {QPlainTextEdit::sizeHint().width(), h};
}

void VNTextField::fitHeight() {
  const int h = sizeHint().height();
  // Setting the height causes a resize event, which comes back here. Skipping the call when both
  // limits already match lets that second pass settle.
  if (minimumHeight() != h || maximumHeight() != h) setFixedHeight(h);
  updateGeometry();
}

void VNTextField::resizeEvent(QResizeEvent* e) {
  // The base class must run first: it gives the document its new width, which the measuring below
  // relies on.
  QPlainTextEdit::resizeEvent(e);
  fitHeight();  // the wrapping changes with the width
}

void VNTextField::changeEvent(QEvent* e) {
  QPlainTextEdit::changeEvent(e);
  // These alter line heights without any edit to the text, so the document's change signal cannot
  // be relied on here.
  if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) fitHeight();
}

void VNTextField::focusInEvent(QFocusEvent* e) {
  QPlainTextEdit::focusInEvent(e);
  if (delegate_) delegate_->textFieldDidBecomeFirstResponder(this);
}

void VNTextField::focusOutEvent(QFocusEvent* e) {
  QPlainTextEdit::focusOutEvent(e);
  if (delegate_) delegate_->textFieldDidResignFirstResponder(this);
}

// ---- HyperlinkTextField ----

void HyperlinkOpener::linkClicked(HyperlinkTextField*, const QString& url) {
  if (open_) open_(QUrl(url));
}

HyperlinkTextField::HyperlinkTextField(QWidget* parent) : QWidget(parent) {
  // Without tracking, move events arrive only while a button is held, and the hand cursor would
  // not appear on plain hovering.
  setMouseTracking(true);
  // With no margin, document coordinates equal widget coordinates, so mouse positions and link
  // rectangles are compared without an offset.
  doc_.setDocumentMargin(0);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void HyperlinkTextField::setText(const QString& text) {
  doc_.setDefaultFont(font());
  doc_.setPlainText(text);
  updateGeometry();
  update();
}

void HyperlinkTextField::setDelegate(HyperlinkTextFieldDelegate* d, const QString& url, const QString& title) {
  setDelegate(d, url, title, 0, static_cast<int>(title.size()));
}

void HyperlinkTextField::setDelegate(HyperlinkTextFieldDelegate* d, const QString& url, const QString& title, int start,
                                     int length) {
  setDelegate(d, url, title, start, length, std::nullopt);
}

void HyperlinkTextField::setDelegate(HyperlinkTextFieldDelegate* d, const QString& url, const QString& title, int start,
                                     int length, std::optional<QColor> color) {
  QTextCharFormat f;
  f.setFontUnderline(true);
  if (color) f.setForeground(*color);
  setDelegate(d, url, title, start, length, f);
}

void HyperlinkTextField::setDelegate(HyperlinkTextFieldDelegate* d, const QString& url, const QString& title, int start,
                                     int length, const QTextCharFormat& attributes) {
  delegate_ = d;
  setText(title);
  // The start is clamped first because the room left for the length depends on it. For a
  // 10-character title, start 8 and length 5 become 8 and 2; start 12 becomes 10 with length 0,
  // which marks no characters.
  start = std::clamp(start, 0, static_cast<int>(title.size()));
  length = std::clamp(length, 0, static_cast<int>(title.size()) - start);
  QTextCursor c(&doc_);
  c.setPosition(start);
  c.setPosition(start + length, QTextCursor::KeepAnchor);
  QTextCharFormat f = attributes;
  f.setProperty(kVNLinkProperty, url);
  // Merging adds the address to the characters' format and keeps their other properties. It must
  // follow setText, which replaces the content together with any earlier link.
  c.mergeCharFormat(f);
  update();
}

void HyperlinkTextField::layoutDocument() const {
  // Setting the width lays the document out again, so it is done only when the width differs.
  if (doc_.textWidth() != width()) doc_.setTextWidth(width());
}

// Returns one entry per line fragment, not per link. A link over characters 5 to 20 that wraps at
// 12 yields two entries, both with start 5 and length 15 but with different rectangles.
std::vector<HyperlinkTextField::LinkInfo> HyperlinkTextField::hyperlinkInfos() const {
  layoutDocument();
  std::vector<LinkInfo> out;
  // Runs of the link property over the whole text, joined across blocks.
  struct Run {
    int start, end;
    QString url;
  };
  std::vector<Run> runs;
  for (QTextBlock b = doc_.begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      QTextFragment frag = it.fragment();
      QVariant v = frag.charFormat().property(kVNLinkProperty);
      if (!v.isValid()) continue;
      QString url = v.toString();
      int s = frag.position(), e = frag.position() + frag.length();
      // A link may be split into several fragments by other formatting; those that touch and share
      // an address become one run again.
      if (!runs.empty() && runs.back().url == url && runs.back().end == s) runs.back().end = e;
      else runs.push_back({s, e, url});
    }
  }
  for (const Run& r : runs) {
    for (QTextBlock b = doc_.findBlock(r.start); b.isValid() && b.position() < r.end; b = b.next()) {
      QTextLayout* layout = b.layout();
      QPointF origin = doc_.documentLayout()->blockBoundingRect(b).topLeft();
      for (int i = 0; i < layout->lineCount(); ++i) {
        QTextLine line = layout->lineAt(i);
        int ls = b.position() + line.textStart(), le = ls + line.textLength();
        // Intersects the line with the run, both in document positions with an exclusive end.
        int s = std::max(ls, r.start), e = std::min(le, r.end);
        if (s >= e) continue;
        // Line positions are relative to their block. In right-to-left text the end may lie left
        // of the start, hence the minimum and the absolute width below.
        qreal x1 = line.cursorToX(s - b.position()), x2 = line.cursorToX(e - b.position());
        QRectF rect(origin.x() + std::min(x1, x2), origin.y() + line.y(), std::abs(x2 - x1), line.height());
        out.push_back({r.start, r.end - r.start, r.url, rect});
      }
    }
  }
  return out;
}

// Measures a separate copy with no width set, which gives the unwrapped size and leaves the
// wrapping of the displayed document alone.
QSize HyperlinkTextField::sizeHint() const {
  QTextDocument copy;
  copy.setDefaultFont(font());
  copy.setDocumentMargin(0);
  copy.setPlainText(doc_.toPlainText());
  return copy.size().toSize().expandedTo(QSize(1, fontMetrics().height()));
}

int HyperlinkTextField::heightForWidth(int w) const {
  // The clone keeps the character formats, so a trial width can be measured without disturbing the
  // displayed layout.
  QTextDocument* d = doc_.clone();
  d->setTextWidth(w);
  int h = static_cast<int>(std::ceil(d->size().height()));
  delete d;
  return h;
}

void HyperlinkTextField::paintEvent(QPaintEvent*) {
  layoutDocument();
  QPainter p(this);
  doc_.drawContents(&p, QRectF(rect()));
}

void HyperlinkTextField::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  layoutDocument();
}

void HyperlinkTextField::mouseMoveEvent(QMouseEvent* e) {
  bool over = false;
  for (const LinkInfo& l : hyperlinkInfos())
    if (l.rect.contains(e->position())) over = true;
  if (over) setCursor(Qt::PointingHandCursor);
  else unsetCursor();
  QWidget::mouseMoveEvent(e);
}

void HyperlinkTextField::mouseReleaseEvent(QMouseEvent* e) {
  layoutDocument();
  // An exact hit is required, so a click on empty space beside or below the text gives -1 and is
  // ignored.
  int index = doc_.documentLayout()->hitTest(e->position(), Qt::ExactHit);
  if (index < 0) return;
  QPointer<HyperlinkTextField> self(this);
  // The loop runs over its own list, so the address passed on stays valid even if the delegate
  // changes the text or destroys the field.
  for (const LinkInfo& l : hyperlinkInfos()) {
    if (index >= l.start && index < l.start + l.length && delegate_) {
      delegate_->linkClicked(this, l.url);
      if (!self) return;  // the delegate closed the field
      break;              // one report per link, not per line fragment
    }
  }
}

// ---- PermissionStatusView ----

PermissionStatusView::PermissionStatusView(QWidget* parent) : QWidget(parent) {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(9, 0, 0, 0);  // room for the bar 6 points left of the background
  bgView_ = new QWidget(this);
  bgView_->setObjectName("bgView");
  // The background colour is set through the palette's window role, which is painted only with
  // auto-fill on.
  bgView_->setAutoFillBackground(true);
  outer->addWidget(bgView_);
  auto* inner = new QHBoxLayout(bgView_);
  inner->setContentsMargins(8, 4, 8, 4);
  name_ = new QLabel(bgView_);
  // Names are shown literally; by default a label would interpret text that looks like markup.
  name_->setObjectName("nameTextField");
  name_->setTextFormat(Qt::PlainText);
  status_ = new QLabel(bgView_);
  status_->setObjectName("statusTextField");
  status_->setTextFormat(Qt::PlainText);
  inner->addWidget(name_, 1);
  inner->addWidget(status_);
  // Starts as denied, which also fills in the first colours and the status text.
  setGranted(false);
}

QString PermissionStatusView::name() const { return name_->text(); }
void PermissionStatusView::setName(const QString& name) { name_->setText(name); }

void PermissionStatusView::setGranted(bool g) {
  granted_ = g;
  QPalette bg = bgView_->palette();
  bg.setColor(QPalette::Window, VNColor::colorWithInt(g ? 0xD2E6E5 : 0xF8E5E5));
  bgView_->setPalette(bg);
  for (QLabel* l : {name_, status_}) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, VNColor::colorWithInt(g ? 0x007B70 : 0xB4190F));
    l->setPalette(p);
  }
  status_->setText(Localizer::text(g ? "IDS_PERMISSION_GRANTED" : "IDS_PERMISSION_DENIED"));
  // The labels and background are child widgets, but the side bar is painted by this widget and
  // needs its own repaint.
  update();
}

// Derived from the background's position, so it depends on the layout's left margin: with the
// background at 9, the bar covers x 3 to 5.
QRect PermissionStatusView::barRect() const {
  QRect f = bgView_->geometry();
  return {f.left() - 6, f.top(), 3, f.height()};
}

void PermissionStatusView::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);
  QPainter p(this);
  p.fillRect(barRect(), VNColor::colorWithInt(granted_ ? 0x27C1B6 : 0xFA5F55));
}

// ---- VN2ReqView ----

VN2ReqView::VN2ReqView(QWidget* parent) : QWidget(parent) {}

void VN2ReqView::paintEvent(QPaintEvent*) {
  const qreal w = width(), h = height(), t = kPointerHeight;
  // y grows downwards here: the pointer sits on the top edge.
  const QPointF points[] = {{0, h}, {w, h}, {w, t}, {52, t}, {40, 0}, {28, t}, {0, t}, {0, h}};
  QPainter p(this);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(VNColor::colorWithInt(0xFFF7D9));
  QPen pen(VNColor::colorWithInt(0xD9D9D9));
  pen.setWidthF(1);
  p.setPen(pen);
  p.drawPolygon(points, 8);
  p.restore();
}

// ---- VNProgress ----

VNProgress::VNProgress(QWidget* parent) : QWidget(parent) { image_ = VNImageNamed("progress"); }

bool VNProgress::running() const { return timer_ != nullptr; }

void VNProgress::start() {
  // The timer's existence is the running state, so a repeated start keeps the existing timer and
  // its pace.
  if (!timer_) {
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, [this] { rotate(); });
    timer_->start();
  }
  show();
}

void VNProgress::stop() {
  if (timer_) {
    timer_->stop();
    // Deletion is deferred so that stopping from within the timer's own signal is possible;
    // clearing the pointer at once lets a new start make a fresh timer.
    timer_->deleteLater();
    timer_ = nullptr;
  }
  hide();
}

void VNProgress::rotate() { setAngle(angle_ + 1); }

QSize VNProgress::sizeHint() const { return image_.isNull() ? QSize(32, 32) : image_.size(); }

void VNProgress::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const qreal iw = image_.width(), ih = image_.height();
  p.translate(iw / 2, ih / 2);
  // The angle counts steps of 45 degrees, so 3 means 135. At one step per 100 ms, a full turn
  // takes 8 steps or 0.8 seconds. The translations around it move the pivot from the corner to the
  // image's centre.
  p.rotate(angle_ * 45.0);
  p.translate(-iw / 2, -ih / 2);
  p.drawImage(QRectF(rect()), image_);
}
