#pragma once
// The two quick-connect wizard screens: the first with the customer link (copy and
// regenerate buttons, help button, sign-up footer) and the completed or denied screen
// (picture, header, features, sign-up offer), with the three button styles they use.
// Widgets are found by objectName (the names of their outlets).
//
// Threads: the main thread only. Ownership: Qt parent ownership; the actions are copied in.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/views/Controls.h"

class QLabel;
class QTimer;
namespace platform::pasteboard {
class Pasteboard;
}

class QuickConnectTealButton : public VNButton {
 public:
  using VNButton::VNButton;
  QColor calcBgColor() const override;
  QColor calcTextColor() const override;
};

class QuickConnectHelpButton : public VNButton {
 public:
  using VNButton::VNButton;
  QColor calcBgColor() const override;
  QColor calcTextColor() const override;
};

class QuickConnectBlackButton : public VNButton {
 public:
  using VNButton::VNButton;
  QColor calcBgColor() const override;
  QColor calcTextColor() const override;
  QColor calcBorderColor() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// What the screens do outside themselves; the shell wires the real ones, tests fakes.
struct QuickConnectActions {
  std::function<std::string()> operatorToken;  // the backend's operator token
  std::function<int32_t()> clientId;
  std::function<int32_t()> requestId;
  std::function<void()> refreshLink;                 // ask the backend for a new link
  std::function<void(const QString&)> processUrl;    // start the operator's session
  std::function<void(const QString&)> openUrl;       // the default browser
  std::function<void()> showWizard;                  // back to the first screen
  std::shared_ptr<platform::pasteboard::Pasteboard> pasteboard;
};

// Compiled-in settings of the wizard: the service's domain of customer links, and the
// hosts (scheme and host) of the help and features pages.
QString QuickConnectLinkDomain();
QString QuickConnectHelpHost();
QString QuickConnectWebHost();
QString QuickConnectAccountUrl();  // the bundle's account address

// The dark background of both screens: 0x111111 with a gradient band over the top 455 px.
class QuickConnectBackground : public QWidget {
 public:
  explicit QuickConnectBackground(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;
};

class QuickConnectViewController : public QuickConnectBackground, private HyperlinkTextFieldDelegate {
 public:
  static constexpr int kCopiedMs = 2500;
  explicit QuickConnectViewController(QuickConnectActions actions, QWidget* parent = nullptr);

  // Shows the customer link and starts the operator's session for it; a link that is not
  // a customer link of the service shows the loading text and starts nothing.
  void setUrl(const QString& link);
  const QString& url() const { return url_; }

  void putUrlToClipboard();
  void linkButtonTimerFired();
  void regenUrl();
  void openHelp();

 private:
  void linkClicked(HyperlinkTextField* field, const QString& url) override;

  QuickConnectActions actions_;
  QString url_;
  QPointer<QLabel> urlTextField_;
  QPointer<VNButton> linkButton_, regenButton_;
  QPointer<QTimer> linkButtonTimer_;
};

class QuickConnectCompletedViewController : public QuickConnectBackground, private HyperlinkTextFieldDelegate {
 public:
  explicit QuickConnectCompletedViewController(QuickConnectActions actions, QWidget* parent = nullptr);
  bool denied() const { return denied_; }
  void setDenied(bool denied);

 private:
  void linkClicked(HyperlinkTextField* field, const QString& url) override;

  QuickConnectActions actions_;
  bool denied_ = false;
  QPointer<QLabel> image_, header_;
};
