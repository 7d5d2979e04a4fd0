/*
 * Draws the two screens of the quick-connect wizard and passes what the user does on to the
 * functions in QuickConnectActions. On the first screen, setUrl takes a customer link, shows its
 * short form and hands the launch link built from it to processUrl; the buttons copy the link, ask
 * for a new one or open the help page. The completed screen shows one of two outcomes, chosen by
 * setDenied, above a list of features and the register and close buttons. Both screens are
 * delegates of their own link fields, so a clicked link comes back through linkClicked and leaves
 * by openUrl. Actions are tested before use, and one that is not set does nothing.
 */
#include "app/views/QuickConnectViews.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTextCursor>
#include <QTimer>

#include "app/Localizer.h"
#include "app/views/QuickConnectLink.h"
#include "app/VNChatItems.h"
#include "hubmodule/shared/common/Settings.h"
#include "platform/bundle/Bundle.h"
#include "platform/pasteboard/Pasteboard.h"

namespace {

QString L(const char* key) { return Localizer::text(key); }
QString Setting(const tarvik::Settings::TextKey& key) {
  return QString::fromStdString(tarvik::Settings::Get(key));
}

// Texts are plain by default, so markup characters in a translation show as they are. A label that
// needs markup must change its format afterwards, as the completed screen's header does.
QLabel* Label(QWidget* parent, const char* name, const QString& text = {}) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

// Changes one role in a copy of the widget's palette, so its other colours stay. Labels draw their
// text with WindowText.
void Colour(QWidget* w, QRgb rgb, double opacity = 1.0) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, VNColor::colorWithInt(rgb, opacity));
  w->setPalette(p);
}

// A plain widget filled with a colour and rounded corners.
class Panel : public QWidget {
 public:
  Panel(QWidget* parent, const char* name, QRgb colour, double radius) : QWidget(parent), colour_(colour), radius_(radius) {
    setObjectName(name);
    // The properties are copies for whoever inspects the widget. Painting uses the members, so
    // setting a property later does not change the look.
    setProperty("cornerRadius", radius);
    setProperty("backgroundColor", VNColor::colorWithInt(colour));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.fillPath(path, VNColor::colorWithInt(colour_));
  }

 private:
  QRgb colour_;
  double radius_;
};

// The text of a link field drawn centred; a range of it in a colour.
void Centre(HyperlinkTextField* field) {
  // The option is read, changed and set back, so that its other settings, such as the wrap mode,
  // are kept.
  QTextOption o = field->document()->defaultTextOption();
  o.setAlignment(Qt::AlignHCenter);
  field->document()->setDefaultTextOption(o);
}
// Colours length characters from start. The format is merged, not set, so a link property or an
// underline already on the range survives. Call it after setDelegate, which replaces the whole
// text.
void Tint(HyperlinkTextField* field, int start, int length, const QColor& colour) {
  QTextCursor c(field->document());
  c.setPosition(start);
  c.setPosition(start + length, QTextCursor::KeepAnchor);
  QTextCharFormat f;
  f.setForeground(colour);
  c.mergeCharFormat(f);
}

template <class B>
B* Button(QWidget* parent, const char* name, const QString& title) {
  // B must offer the corner radius and padding setters of VNButton and take a title and a parent;
  // the parent owns the result.
  auto* b = new B(title, parent);
  b->setObjectName(name);
  b->setCornerRadius(6);
  b->setPadding(8);
  return b;
}

}  // namespace

// These values are looked up on each call and not kept here, so a changed setting counts from the
// next call on.
QString QuickConnectLinkDomain() { return Setting(tarvik::Settings::kQcLinkDomain); }
QString QuickConnectHelpHost() { return Setting(tarvik::Settings::kQcHelpHost); }
QString QuickConnectWebHost() { return Setting(tarvik::Settings::kQcWebHost); }
QString QuickConnectAccountUrl() { return QString::fromStdString(platform::bundle::Get().accountURL); }

// ---- Buttons ----

QColor QuickConnectTealButton::calcBgColor() const {
  // Pressed is tested before hovered, because a button held down normally has the pointer over it
  // too. The other state colours below keep this order.
  return VNColor::colorWithInt(isDown() ? 0x23AEA4 : isHovered() ? 0x4CCCC3 : 0x27C1B6);
}
QColor QuickConnectTealButton::calcTextColor() const { return VNColor::colorWithInt(0xFFFFFF, isDown() ? 0.65 : 1.0); }

QColor QuickConnectHelpButton::calcBgColor() const { return VNColor::colorWithInt(0x000000); }
QColor QuickConnectHelpButton::calcTextColor() const {
  return VNColor::colorWithInt(0xFFFFFF, isDown() ? 0.65 : isHovered() ? 1.0 : 0.85);
}

// White at opacity 0: the fill adds no colour, and the button is marked out by its border.
QColor QuickConnectBlackButton::calcBgColor() const { return VNColor::colorWithInt(0xFFFFFF, 0.0); }
QColor QuickConnectBlackButton::calcTextColor() const {
  return VNColor::colorWithInt(0xFFFFFF, isDown() ? 0.65 : isHovered() ? 1.0 : 0.85);
}
QColor QuickConnectBlackButton::calcBorderColor() const {
  return VNColor::colorWithInt(0xFFFFFF, isDown() ? 0.2 : isHovered() ? 0.45 : 0.3);
}

// The base class paints first, so that the border lies on top of its background.
void QuickConnectBlackButton::paintEvent(QPaintEvent* e) {
  VNButton::paintEvent(e);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(calcBorderColor(), 1));
  p.setBrush(Qt::NoBrush);
  // A pen 1 wide covers half a unit on each side of its path. The inset of 0.5 keeps it inside the
  // widget: at width 100 the path runs from 0.5 to 99.5 and the line covers 0 to 100.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius(), cornerRadius());
}

// ---- Background ----

QuickConnectBackground::QuickConnectBackground(QWidget* parent) : QWidget(parent) {}

void QuickConnectBackground::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), VNColor::colorWithInt(0x111111));
  // The band's locations count from its bottom edge up (y points up there): location 0 at
  // y 455, location 1 at the top.
  constexpr double kBand = 455;
  // Starting at y 455 and ending at 0 turns the locations upside down: 0.428 lies at 455 * (1 -
  // 0.428), about y 260. Below location 0.3005 (about y 318) the band has the colour of the fill
  // above, so its lower edge does not show in a taller window.
  QLinearGradient g(0, kBand, 0, 0);
  g.setColorAt(0.3005, VNColor::colorWithInt(0x111111));
  g.setColorAt(0.428, VNColor::colorWithInt(0x163B38));
  g.setColorAt(0.8397, VNColor::colorWithInt(0x27C1B6));
  g.setColorAt(0.9964, VNColor::colorWithInt(0xADFFF9));
  p.fillRect(QRectF(0, 0, width(), kBand), g);
}

// ---- First screen ----

QuickConnectViewController::QuickConnectViewController(QuickConnectActions actions, QWidget* parent)
    : QuickConnectBackground(parent), actions_(std::move(actions)) {
  setObjectName("QuickConnectViewController");
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  auto* form = new Panel(this, "formView", 0x323E3D, 16);
  form->setFixedWidth(420);
  // In a row between stretches, the form's wrapped texts are measured at its own width (a
  // column asks an item placed by alignment for its height at the column's whole width).
  auto* formRow = new QHBoxLayout();
  formRow->addStretch(1);
  formRow->addWidget(form);
  formRow->addStretch(1);
  outer->addLayout(formRow);
  outer->addStretch(1);
  auto* v = new QVBoxLayout(form);
  v->setContentsMargins(24, 24, 24, 24);
  v->setSpacing(12);
  auto* header = Label(form, "header", L("IDS_QCW_SHARE"));
  QFont hf = header->font();
  hf.setBold(true);
  hf.setPointSizeF(16);
  header->setFont(hf);
  Colour(header, 0xFFFFFF);
  auto* sub = Label(form, "subHeader", L("IDS_QCW_SHARE2"));
  Colour(sub, 0xFFFFFF, 0.65);
  v->addWidget(header);
  v->addWidget(sub);
  auto* urlView = new Panel(form, "urlView", 0x111111, 6);
  urlView->setFixedHeight(40);
  auto* uh = new QHBoxLayout(urlView);
  uh->setContentsMargins(12, 0, 12, 0);
  urlTextField_ = Label(urlView, "urlTextField", L("IDS_QCW_LOADING"));
  // The panel around it has a fixed height of 40, so the address must stay on one line.
  urlTextField_->setWordWrap(false);
  urlTextField_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Colour(urlTextField_, 0xFFFFFF);
  uh->addWidget(urlTextField_);
  v->addWidget(urlView);
  auto* buttons = new QHBoxLayout();
  linkButton_ = Button<QuickConnectTealButton>(form, "linkButton", L("IDS_QCW_COPY"));
  regenButton_ = Button<QuickConnectBlackButton>(form, "regenButton", QString::fromUtf8("\u21BB"));
  buttons->addWidget(linkButton_, 1);
  buttons->addWidget(regenButton_);
  v->addLayout(buttons);
  auto* help = Button<QuickConnectHelpButton>(this, "needHelpButton", L("IDS_QCW_NEED_HELP"));
  outer->addWidget(help, 0, Qt::AlignHCenter);
  auto* footer = new HyperlinkTextField(this);
  footer->setObjectName("bottomLink");
  outer->addWidget(footer);

  // The footer: its text, a line break and the register text as a link.
  QString text = L("IDS_QCW_FOOTER") + "\n{url}";
  // The placeholder tells where the link starts once the texts are joined. With the footer "Hi"
  // the text is "Hi\n{url}" and at is 3; the 5 characters of "{url}" then give way to the register
  // text, and the link covers that text's length from 3.
  const int at = static_cast<int>(text.indexOf("{url}"));
  const QString reg = L("IDS_QCW_REGISTER");
  text.replace(at, 5, reg);
  QTextCharFormat f;
  f.setForeground(VNColor::colorWithInt(0x27C1B6));
  // The screen itself is the delegate, so a click on this link arrives in linkClicked with the
  // address given here.
  footer->setDelegate(this, QuickConnectAccountUrl() +
                                "?screen_hint=signUp&utm_source=veltrane&utm_medium=software&utm_campaign=quick_start",
                      text, at, static_cast<int>(reg.size()), f);
  Centre(footer);
  // The range ends where the link begins, so the link keeps its own colour.
  Tint(footer, 0, at, VNColor::colorWithInt(0xFFFFFF, 0.65));

  connect(linkButton_, &QPushButton::clicked, this, [this] { putUrlToClipboard(); });
  connect(regenButton_, &QPushButton::clicked, this, [this] { regenUrl(); });
  connect(help, &QPushButton::clicked, this, [this] { openHelp(); });
}

// Takes a new customer link, or an empty text while there is none. Every call puts the copy button
// back to its first text; every link that parses also hands over a launch link, even when it is
// the same link as before. Callers should therefore call it once for each link that is to be
// started.
void QuickConnectViewController::setUrl(const QString& link) {
  url_ = link;
  // A "copied" notice still running belongs to the previous link. Clearing the pointer at once
  // keeps the member from naming a timer that is about to be deleted.
  if (linkButtonTimer_) linkButtonTimer_->deleteLater();
  linkButtonTimer_ = nullptr;
  linkButton_->setText(L("IDS_QCW_COPY"));
  // An empty text and one that is not a customer link both end as no result and take the same
  // path: both buttons off and the loading text shown.
  const auto parsed = link.isEmpty() ? std::nullopt
                                     : QuickConnectParseLink(link.toStdString(), QuickConnectLinkDomain().toStdString());
  if (!parsed) {
    regenButton_->setEnabled(false);
    linkButton_->setEnabled(false);
    urlTextField_->setText(L("IDS_QCW_LOADING"));
    return;
  }
  regenButton_->setEnabled(true);
  linkButton_->setEnabled(true);
  urlTextField_->setText(QString::fromStdString(parsed->shortForm));
  // The token and ids are fetched now, not when the screen was made, so they are the current ones
  // for this link. Without a provider the token is empty and the ids are 0.
  const std::string launch = QuickConnectLaunchUrl(parsed->server, actions_.operatorToken ? actions_.operatorToken() : "",
                                                   actions_.clientId ? actions_.clientId() : 0,
                                                   actions_.requestId ? actions_.requestId() : 0);
  if (actions_.processUrl) actions_.processUrl(QString::fromStdString(launch));
}

// Copies the whole link as setUrl received it, not the short form on the screen. Each click starts
// a fresh timer, so the notice stays for kCopiedMs after the last click.
void QuickConnectViewController::putUrlToClipboard() {
  if (actions_.pasteboard) actions_.pasteboard->WriteText(url_.toStdString());
  linkButton_->setText(L("IDS_QCW_COPIED"));
  if (linkButtonTimer_) linkButtonTimer_->deleteLater();
  linkButtonTimer_ = new QTimer(this);
  linkButtonTimer_->setObjectName("linkButtonTimer");
  linkButtonTimer_->setSingleShot(true);
  connect(linkButtonTimer_, &QTimer::timeout, this, [this] { linkButtonTimerFired(); });
  linkButtonTimer_->start(kCopiedMs);
}

// Runs inside the timer's own signal, so the timer is deleted later, from the event loop, and not
// while it is still emitting.
void QuickConnectViewController::linkButtonTimerFired() {
  if (linkButtonTimer_) linkButtonTimer_->deleteLater();
  linkButtonTimer_ = nullptr;
  linkButton_->setText(L("IDS_QCW_COPY"));
}

// Only asks for another link. The old one stays on the screen until setUrl is called with its
// successor.
void QuickConnectViewController::regenUrl() {
  if (actions_.refreshLink) actions_.refreshLink();
}

void QuickConnectViewController::openHelp() {
  if (actions_.openUrl)
    actions_.openUrl(QuickConnectHelpHost() +
                     "/getting-started/?utm_source=veltrane&utm_medium=software&utm_campaign=quick_start");
}

void QuickConnectViewController::linkClicked(HyperlinkTextField*, const QString& url) {
  if (actions_.openUrl) actions_.openUrl(url);
}

// ---- Completed screen ----

QuickConnectCompletedViewController::QuickConnectCompletedViewController(QuickConnectActions actions, QWidget* parent)
    : QuickConnectBackground(parent), actions_(std::move(actions)) {
  setObjectName("QuickConnectCompletedViewController");
  auto* v = new QVBoxLayout(this);
  v->setSpacing(10);
  v->addStretch(1);
  image_ = Label(this, "image");
  header_ = Label(this, "header");
  // The header alone needs markup, since setDenied may give it two colours in one line.
  header_->setTextFormat(Qt::RichText);
  auto* text = Label(this, "text", L("IDS_QCW_COMPLETE_TEXT"));
  Colour(text, 0xFFFFFF, 0.85);
  v->addWidget(image_);
  v->addWidget(header_);
  v->addWidget(text);
  const std::pair<const char*, QRgb> features[] = {{"IDS_QCW_COMPLETE_FEATURE1", 0xF09B80},
                                                   {"IDS_QCW_COMPLETE_FEATURE2", 0xFFD5A2},
                                                   {"IDS_QCW_COMPLETE_FEATURE3", 0xABD8FF},
                                                   {"IDS_QCW_COMPLETE_FEATURE4", 0xABFFE6},
                                                   {"IDS_QCW_COMPLETE_FEATURE5", 0xDCA2FF}};
  // The count must match the table above; a feature added there needs a higher bound here.
  for (int i = 0; i < 5; ++i) {
    // Held in a variable, so that the characters passed on as the object name outlive the call.
    const QByteArray name = "f" + QByteArray::number(i + 1);
    auto* f = Label(this, name.constData(), QString::fromUtf8("\u2726 ") + L(features[i].first));
    QFont font = f->font();
    font.setPointSizeF(13);
    f->setFont(font);
    Colour(f, features[i].second);
    v->addWidget(f);
  }
  auto* more = new HyperlinkTextField(this);
  more->setObjectName("more");
  const QString arrow = QString::fromUtf8("\u2197 ");
  const QString six = L("IDS_QCW_COMPLETE_FEATURE6");
  QTextCharFormat link;
  link.setForeground(VNColor::colorWithInt(0xFFFFFF));
  link.setFontUnderline(true);
  // The link starts after the arrow and its space, which are 2 UTF-16 units, so that neither is
  // underlined or clickable.
  more->setDelegate(this,
                    QuickConnectWebHost() +
                        "/features/?utm_source=veltrane&utm_medium=software&utm_campaign=quick_finished",
                    arrow + six, static_cast<int>(arrow.size()), static_cast<int>(six.size()), link);
  Tint(more, 0, static_cast<int>(arrow.size()), VNColor::colorWithInt(0x949494));
  v->addWidget(more, 0, Qt::AlignHCenter);
  auto* reg = Button<QuickConnectTealButton>(this, "registerButton", L("IDS_QCW_COMPLETE_REGISTER"));
  auto* skip = Button<QuickConnectBlackButton>(this, "skipButton", L("IDS_QCW_COMPLETE_CLOSE"));
  reg->setMinimumWidth(200);
  skip->setMinimumWidth(120);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(skip);
  row->addWidget(reg);
  row->addStretch(1);
  v->addLayout(row);
  v->addStretch(1);
  connect(reg, &QPushButton::clicked, this, [this] {
    if (actions_.openUrl)
      actions_.openUrl(QuickConnectAccountUrl() +
                       "?screen_hint=signUp&utm_source=veltrane&utm_medium=software&utm_campaign=quick_finished");
  });
  connect(skip, &QPushButton::clicked, this, [this] {
    if (actions_.showWizard) actions_.showWizard();
  });
  // Fills the image and the header, which have no content until now. It must come after both
  // labels are made.
  setDenied(denied_);
}

// Switches the screen between its two outcomes and may be called again at any time: image and
// header are set anew on each call, and the rest of the screen stays the same.
void QuickConnectCompletedViewController::setDenied(bool denied) {
  denied_ = denied;
  image_->setPixmap(QPixmap::fromImage(VNImageNamed(denied ? "quick_connect_denied" : "quick_connect_complete")));
  // A pixmap does not carry its name, so the name is kept beside it for whoever asks which image
  // is shown.
  image_->setProperty("imageName", denied ? "quick_connect_denied" : "quick_connect_complete");
  // The style ends at "color:", and each use adds its colour and closes the attribute.
  const QString style = "font-weight:bold;font-size:24pt;color:";
  QString html = "<div align=\"center\"><span style=\"" + style + "#ffffff\">";
  if (denied) {
    // The label reads its text as HTML, so the translations are escaped: a "<" in one becomes
    // "&lt;" and shows as a character. Both branches close the span opened above; the div is
    // closed at the end.
    html += L("IDS_QCW_COMPLETE_HEADER_DENIED").toHtmlEscaped() + "</span>";
  } else {
    html += L("IDS_QCW_COMPLETE_HEADER").toHtmlEscaped() + " </span><span style=\"" + style +
            "rgba(255,255,255,0.55)\">" + L("IDS_QCW_COMPLETE_HEADER_GRAY").toHtmlEscaped() + "</span>";
  }
  header_->setText(html + "</div>");
}

// The field is not needed, as the address alone says what to open.
void QuickConnectCompletedViewController::linkClicked(HyperlinkTextField*, const QString& url) {
  if (actions_.openUrl) actions_.openUrl(url);
}
