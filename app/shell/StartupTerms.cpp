/*
 * Asks the operator once to agree to the terms and remembers the answer in the user defaults.
 * Accept is the entry point: it returns at once when IsAccepted finds the stored flag, otherwise
 * it builds a dialog on the stack and blocks in exec. The Agree button writes the flag before the
 * dialog closes, and Accept then reads it back through the same defaults object, so the two must
 * share that object.
 */
#include "app/shell/StartupTerms.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "app/Localizer.h"
#include "app/views/Controls.h"
#include "hubmodule/shared/common/Settings.h"
#include "platform/ui/UserDefaults.h"

namespace vn::app {

namespace {
constexpr const char* kAccepted = "TosAccepted";
}  // namespace

TermsDialog::TermsDialog(std::shared_ptr<platform::ui::UserDefaults> defaults,
                         std::function<void(const QUrl&)> openUrl, QWidget* parent)
    : QDialog(parent), defaults_(std::move(defaults)) {
  setObjectName("TosWindow");
  setWindowTitle(Localizer::text("IDS_TOS_TITLE"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);

  auto* header = new QLabel(Localizer::text("IDS_TOS_HEADER"), this);
  header->setObjectName("headerTextField");
  header->setWordWrap(true);
  layout->addWidget(header);

  auto* license = new QTextBrowser(this);
  license->setObjectName("licenseTextView");
  // Clicking a link in the terms must not make this widget load it in place of the text.
  license->setOpenLinks(false);
  QFile tos(":/tos/TOS.html");
  if (tos.open(QIODevice::ReadOnly)) license->setHtml(QString::fromUtf8(tos.readAll()));
  layout->addWidget(license, 1);

  auto* footer = new HyperlinkTextField(this);
  footer->setObjectName("footerTextField");
  QString text = Localizer::text("IDS_TOS_FOOTER");
  const QString site = Localizer::text("IDS_TOS_FOOTER_SITE");
  const qsizetype at = text.indexOf(QStringLiteral("{link}"));
  if (at >= 0) {
    // 6 is the length of "{link}". If it stands at 4 and site has 8 characters, the delegate below
    // gets a link that starts at 4 and is 8 long.
    text.replace(at, 6, site);
    const QString host = QString::fromStdString(tarvik::Settings::Get(tarvik::Settings::kWebHost));
    auto* links = new HyperlinkOpener(std::move(openUrl));
    // The delegate lives as long as the dialog.
    connect(this, &QObject::destroyed, [links] { delete links; });
    footer->setDelegate(links, QStringLiteral("https://%1/company/policies/terms/").arg(host), text,
                        static_cast<int>(at), static_cast<int>(site.size()), QColor(0, 0, 0, 128));
  } else {
    footer->setText(text);  // no link to make
  }
  layout->addWidget(footer);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* decline = new QPushButton(Localizer::text("IDS_TOS_DECLINE"), this);
  decline->setObjectName("declineButton");
  auto* agree = new QPushButton(Localizer::text("IDS_TOS_AGREE"), this);
  agree->setObjectName("agreeButton");
  agree->setDefault(true);
  buttons->addWidget(decline);
  buttons->addWidget(agree);
  layout->addLayout(buttons);
  connect(agree, &QPushButton::clicked, this, [this] {
    // Stored before accept() ends exec, since Accept checks the flag right after.
    defaults_->setObject(kAccepted, true);
    accept();
  });
  connect(decline, &QPushButton::clicked, this, &QDialog::reject);
  resize(560, 520);
}

bool TermsDialog::IsAccepted(platform::ui::UserDefaults& defaults) { return defaults.boolForKey(kAccepted); }

bool TermsDialog::Accept(std::shared_ptr<platform::ui::UserDefaults> defaults,
                         std::function<void(const QUrl&)> openUrl) {
  if (IsAccepted(*defaults)) return true;
  TermsDialog dialog(defaults, std::move(openUrl));
  // Agreeing counts only if the flag can also be read back. A refusal is not stored, so the next
  // call asks again.
  return dialog.exec() == QDialog::Accepted && IsAccepted(*defaults);
}

}  // namespace vn::app
