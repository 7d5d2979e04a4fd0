#pragma once
// Every key, button and pointer-motion event an X server takes in, whichever client or
// device it came from (input faked through XTest included), recorded through the server's
// RECORD extension over connections of its own. Tests use it to tell whether anything was
// injected into a display. No X11 header here.
//
// Threads: one thread calls every member. The recorder owns its two X connections.
#include <memory>
#include <string>
#include <vector>

namespace vn::e2e {

class XInputRecorder {
 public:
  XInputRecorder();
  ~XInputRecorder();
  XInputRecorder(const XInputRecorder&) = delete;
  XInputRecorder& operator=(const XInputRecorder&) = delete;

  // Starts recording on the display. It proves itself first: it moves the pointer by one
  // pixel and back through XTest and waits (up to 10 s) until it has recorded that; those
  // events are dropped. False, with Failure() saying why, when the display cannot be opened,
  // lacks RECORD or XTest, or the recorder never saw its own motion.
  bool Start(const std::string& display);
  // Appends what the server took in since the last call, oldest first: "key+<code>",
  // "key-<code>", "button+<n>", "button-<n>", "motion <x>,<y>" (root coordinates).
  void Take(std::vector<std::string>& out);
  const std::string& Failure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::e2e
