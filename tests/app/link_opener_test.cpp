// Opening a web address: xdg-open (a script of the test's own on PATH) opens it, or the
// dialog says it could not and shows the address to copy.
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/views/LinkOpener.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"

namespace {

QDialog* NotOpenedDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "linkNotOpenedDialog" && w->isVisible()) return static_cast<QDialog*>(w);
  return nullptr;
}

// Where no browser opens the address (xdg-open fails, or there is none), the dialog shows
// it; where one opens it, nothing shows.
TEST(LinkOpener, SaysWhenNoBrowserOpensTheAddressAndOffersItToCopy) {
  struct Case {
    const char* name;
    const char* opener;  // the script standing for xdg-open; none: no xdg-open on PATH
    bool dialog;
  };
  const Case cases[] = {
      {"no browser registered", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n", true},
      {"xdg-open missing", nullptr, true},
      {"a browser opens it", "#!/bin/sh\necho \"$1\" > \"$0.opened\"\n", false},
  };
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const QUrl url("https://help.example.test/operator-application/?a=1&b=2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::test::TempDir dir;
    if (c.opener) {
      const auto script = dir.path() / "xdg-open";
      std::ofstream(script) << c.opener;
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", dir.path().c_str(), 1);
    vn::app::OpenLinkInBrowser(url);
    ::setenv("PATH", path.c_str(), 1);
    if (!c.dialog) {
      ASSERT_TRUE(vn::test::WaitFor([&] { return std::filesystem::exists(dir.path() / "xdg-open.opened"); }));
      vn::test::SpinFor(300);
      EXPECT_EQ(NotOpenedDialog(), nullptr);
      continue;
    }
    ASSERT_TRUE(vn::test::WaitFor([&] { return NotOpenedDialog() != nullptr; }, 10000));
    QDialog* dialog = NotOpenedDialog();
    auto* field = dialog->findChild<QLineEdit*>("linkNotOpenedAddress");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), url.toString(QUrl::FullyEncoded));
    EXPECT_TRUE(field->isReadOnly());
    dialog->findChild<QPushButton*>("linkNotOpenedCopy")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), url.toString(QUrl::FullyEncoded));
    dialog->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
