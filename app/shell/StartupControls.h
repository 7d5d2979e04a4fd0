#pragma once
// Small helpers for the shell's controls.
//
// Threads: the main thread (widgets).
#include <QString>

class QAbstractButton;

namespace vn::app {

// Sets the button's title from a text in which the first "&" (not the last character)
// marks the key that, with Alt, presses the button: that "&" is removed, the shortcut is
// set and the tooltip reads "Alt+" and the key. Every other "&" is shown as it is.
void SetTitleWithMnemonic(QAbstractButton* button, const QString& title);

}  // namespace vn::app
