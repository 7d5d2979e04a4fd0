#pragma once
// Opens a web address in the desktop's browser (xdg-open). Where none opens it (no browser
// registered, xdg-open missing or failing), a dialog says so and shows the address, ready to
// copy: nothing fails without a word.
//
// Threads: the main thread only. Ownership: the launch and the dialog own themselves (each
// deletes itself when done); the dialog is a child of parent when one is given.
class QUrl;
class QWidget;

namespace vn::app {

// Starts the opener and returns at once; the dialog follows when it cannot start or ends
// with a failure.
void OpenLinkInBrowser(const QUrl& url, QWidget* parent = nullptr);

// The dialog alone (objectName "linkNotOpenedDialog"): the address in a selectable field
// ("linkNotOpenedAddress") and a button that copies it ("linkNotOpenedCopy").
void ShowLinkNotOpened(const QUrl& url, QWidget* parent = nullptr);

}  // namespace vn::app
