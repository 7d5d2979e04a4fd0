#pragma once
// The small controls shared by the main window, the chat panel, the quick-connect wizard
// and the remote-screen placeholders: colours from integers and hexadecimal texts, the
// flat button with hover tracking, the growing text field that reports focus changes, the
// read-only text with clickable link ranges, a line of the permissions panel, the shape
// and buttons of the remote-control request banner, and the spinner.
//
// Threads: the main thread only. Ownership: ordinary Qt parent ownership; delegates are
// not owned (a deleted delegate is never called: they are held as QPointer where they are
// QObjects, and the owner clears plain delegates before it goes).
#include <QColor>
#include <QImage>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRectF>
#include <QString>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QTimer;
class QUrl;

// ---- Colours ----
namespace VNColor {
// sRGB from 0xRRGGBB; bits 24 to 31 are ignored.
QColor colorWithInt(uint32_t value);
// One leading "#" dropped, then an optional "0x" and hexadecimal digits up to the first
// other character (none gives 0, so black).
QColor colorWithHex(const QString& text);
QColor colorWithIntRGB(double red, double green, double blue);  // components 0 to 255
QColor colorWithNumber(double grey);                            // 0 to 255 in all three
// colorWithInt with the opacity applied.
QColor colorWithInt(uint32_t value, double opacity);
}  // namespace VNColor

// ---- VNButton ----
class VNButton : public QPushButton {
 public:
  explicit VNButton(const QString& title = {}, QWidget* parent = nullptr);

  bool isHovered() const { return hovered_; }
  void setIsHovered(bool on);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r);
  double padding() const { return padding_; }
  void setPadding(double p);
  std::optional<QColor> textColor() const { return textColor_; }
  void setTextColor(std::optional<QColor> c);
  std::optional<QColor> bgColor() const { return bgColor_; }
  void setBgColor(std::optional<QColor> c);
  // While set, clicks pass through to what lies beneath.
  bool isInteractionDisabled() const { return interactionDisabled_; }
  void setIsInteractionDisabled(bool on);

  // The colours drawn for the current state (subclasses colour by state).
  virtual QColor calcBgColor() const;
  virtual QColor calcTextColor() const;

  QSize sizeHint() const override;

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  bool hovered_ = false;
  double cornerRadius_ = 5;
  double padding_ = 0;
  std::optional<QColor> textColor_, bgColor_;
  bool interactionDisabled_ = false;
};

// The request banner's buttons: dark at 12 % (27 % pressed, 20 % hovered), 10 points wider.
class VNReqButton : public VNButton {
 public:
  using VNButton::VNButton;
  QColor calcBgColor() const override;
  QColor calcTextColor() const override;
  QSize sizeHint() const override;
};

// ---- VNTextField ----
class VNTextField;
class VNTextFieldDelegate {
 public:
  virtual bool textFieldDidBecomeFirstResponder(VNTextField* field) = 0;
  virtual bool textFieldDidResignFirstResponder(VNTextField* field) = 0;

 protected:
  ~VNTextFieldDelegate() = default;
};

// A message entry that grows with its wrapped text up to kMaxLines lines, then scrolls.
class VNTextField : public QPlainTextEdit {
 public:
  static constexpr int kMaxLines = 8;
  explicit VNTextField(QWidget* parent = nullptr);
  void setCustomDelegate(VNTextFieldDelegate* d) { delegate_ = d; }
  VNTextFieldDelegate* customDelegate() const { return delegate_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Lines the text takes at the current width.
  int lineCount() const;

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  // Lines of the text at the current width, at most limit; height: what those lines take.
  int countLines(int limit, qreal* height = nullptr) const;
  void fitHeight();
  VNTextFieldDelegate* delegate_ = nullptr;
};

// ---- HyperlinkTextField ----
class HyperlinkTextField;
class HyperlinkTextFieldDelegate {
 public:
  virtual void linkClicked(HyperlinkTextField* field, const QString& url) = 0;

 protected:
  ~HyperlinkTextFieldDelegate() = default;
};

// Opens each clicked link through the function given (the shell's way to the browser; none:
// clicks do nothing). Main thread, as the field that calls it.
class HyperlinkOpener final : public HyperlinkTextFieldDelegate {
 public:
  explicit HyperlinkOpener(std::function<void(const QUrl&)> open) : open_(std::move(open)) {}
  void linkClicked(HyperlinkTextField* field, const QString& url) override;

 private:
  std::function<void(const QUrl&)> open_;
};

// The text attribute under which a link's URL is kept (a QTextFormat property).
inline constexpr const char* TKLinkAttributeName = "TKLinkAttributeName";
inline constexpr int kVNLinkProperty = QTextFormat::UserProperty + 1;

// Read-only text drawn from a QTextDocument; character ranges carrying kVNLinkProperty are
// links: the pointer becomes a hand over them and a click tells the delegate. Texts are
// always set as plain text (never read as HTML).
class HyperlinkTextField : public QWidget {
 public:
  struct LinkInfo {
    int start = 0, length = 0;
    QString url;
    QRectF rect;  // one line fragment of the link, in the field's coordinates
  };

  explicit HyperlinkTextField(QWidget* parent = nullptr);

  void setDelegate(HyperlinkTextFieldDelegate* d, const QString& url, const QString& title);
  void setDelegate(HyperlinkTextFieldDelegate* d, const QString& url, const QString& title, int start, int length);
  void setDelegate(HyperlinkTextFieldDelegate* d, const QString& url, const QString& title, int start, int length,
                   std::optional<QColor> color);
  // The title replaces the whole text; the format and the link go over the range.
  void setDelegate(HyperlinkTextFieldDelegate* d, const QString& url, const QString& title, int start, int length,
                   const QTextCharFormat& attributes);
  // Plain text without links.
  void setText(const QString& text);
  QString text() const { return doc_.toPlainText(); }
  QTextDocument* document() { return &doc_; }
  HyperlinkTextFieldDelegate* linkDelegate() const { return delegate_; }

  // The link records, recomputed on every call; empty when there is none.
  std::vector<LinkInfo> hyperlinkInfos() const;

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void layoutDocument() const;
  mutable QTextDocument doc_;
  HyperlinkTextFieldDelegate* delegate_ = nullptr;
};

// ---- PermissionStatusView ----
class PermissionStatusView : public QWidget {
 public:
  explicit PermissionStatusView(QWidget* parent = nullptr);
  QString name() const;
  void setName(const QString& name);
  bool granted() const { return granted_; }
  void setGranted(bool granted);

  QWidget* bgView() const { return bgView_; }
  QLabel* nameTextField() const { return name_; }
  QLabel* statusTextField() const { return status_; }
  // The coloured bar left of the background.
  QRect barRect() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  bool granted_ = false;
  QWidget* bgView_;
  QLabel* name_;
  QLabel* status_;
};

// ---- VN2ReqView ----
// The request banner's background: a box with a pointer 24 wide and 12 high at the top,
// its tip at x = 40.
class VN2ReqView : public QWidget {
 public:
  explicit VN2ReqView(QWidget* parent = nullptr);
  static constexpr int kPointerHeight = 12;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// ---- VNProgress ----
// A spinner turning its image by 45 degrees every 0.1 s.
class VNProgress : public QWidget {
 public:
  explicit VNProgress(QWidget* parent = nullptr);
  int angle() const { return angle_; }
  void setAngle(int a) { angle_ = ((a % 8) + 8) % 8; update(); }
  QImage progressImage() const { return image_; }
  bool running() const;
  void start();
  void stop();
  void rotate();
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  int angle_ = 0;
  QImage image_;
  QTimer* timer_ = nullptr;
};
