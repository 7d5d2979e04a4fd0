#pragma once
// Helpers of the tests that run widgets: spinning the event loop until a condition holds.
#include <QWidget>

#include <functional>

namespace vn::test {

// Processes events until pred() is true or timeoutMs passed; returns pred().
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

// Processes events for the given time.
void SpinFor(int ms);

// The child of root with that object name and type, or null.
template <class T = QWidget>
T* Find(QObject* root, const char* name) {
  return root->findChild<T*>(name);
}

}  // namespace vn::test
