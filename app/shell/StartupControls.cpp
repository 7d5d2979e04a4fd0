#include "app/shell/StartupControls.h"

#include <QAbstractButton>
#include <QKeySequence>

namespace vn::app {

void SetTitleWithMnemonic(QAbstractButton* button, const QString& title) {
  QString text = title;
  QString key;
  const qsizetype amp = text.indexOf(QLatin1Char('&'));
  if (amp >= 0 && amp + 1 < text.size()) {
    key = text.mid(amp + 1, 1);
    text.remove(amp, 1);
  }
  // Qt reads "&" as its own mnemonic marker: the title shows every "&" literally. Setting
  // the text resets the shortcut, so the shortcut comes after it.
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  button->setText(text);
  if (!key.isEmpty()) {
    button->setShortcut(QKeySequence(QStringLiteral("Alt+") + key.toUpper()));
    button->setToolTip(QStringLiteral("Alt+") + key);
  } else {
    button->setShortcut(QKeySequence());
  }
}

}  // namespace vn::app
