// Opening a web address through xdg-open, and the dialog shown when that fails.
#include "app/views/LinkOpener.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/Localizer.h"
#include "hubmodule/shared/common/Core/Logging.h"

namespace vn::app {

void ShowLinkNotOpened(const QUrl& url, QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("linkNotOpenedDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(Localizer::text("IDS_LINK_NOT_OPENED_TITLE"));
  auto* layout = new QVBoxLayout(dialog);
  auto* text = new QLabel(Localizer::text("IDS_LINK_NOT_OPENED_TEXT"));
  text->setWordWrap(true);
  layout->addWidget(text);
  const QString address = url.toString(QUrl::FullyEncoded);
  auto* field = new QLineEdit(address);
  field->setObjectName("linkNotOpenedAddress");
  field->setReadOnly(true);
  field->setMinimumWidth(field->fontMetrics().horizontalAdvance(address) + 24);
  layout->addWidget(field);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  QPushButton* copy = buttons->addButton(Localizer::text("IDS_LINK_NOT_OPENED_COPY"), QDialogButtonBox::ActionRole);
  copy->setObjectName("linkNotOpenedCopy");
  QObject::connect(copy, &QPushButton::clicked, dialog, [address] { QApplication::clipboard()->setText(address); });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  field->selectAll();
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void OpenLinkInBrowser(const QUrl& url, QWidget* parent) {
  // xdg-open ends with a failure status where no browser is registered; it may also stay
  // while the browser it started runs. The process object lives until it ends.
  auto* process = new QProcess;
  QPointer<QWidget> owner(parent);
  const auto failed = [url, owner](const QString& why) {
    TLOG.Warning("could not open %s in a browser: %s", url.toString().toUtf8().constData(), why.toUtf8().constData());
    ShowLinkNotOpened(url, owner);
  };
  QObject::connect(process, &QProcess::errorOccurred, process, [process, failed](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;  // a crash also ends in finished
    failed(process->errorString());
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, failed](int code, QProcess::ExitStatus status) {
                     if (status != QProcess::NormalExit || code != 0)
                       failed(QStringLiteral("%1 ended with status %2").arg(process->program()).arg(code));
                     process->deleteLater();
                   });
  // Its output is not read (a browser it starts may write much): the failure is logged here.
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
}

}  // namespace vn::app
