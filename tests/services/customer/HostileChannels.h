#pragma once
// The customer stand-in as a hostile peer: a TCP listener of its own takes the place of the
// hub module's, so that the channels an operator dials to this node can be made to misbehave.
// What a channel does is read from a mode file whenever it matters (a missing file reads
// as "none"):
//   none        the channel runs as usual: the hub module's handshake, then the host
//   wrong-node  the channel handshake is answered in the name of another node
//   oversized   the host's next message goes out as a clipboard text announcing 4 GiB
//   malformed   the host's next message goes out as a frame update whose raw rectangle's
//               data length contradicts its size
// After such a message nothing more of the host goes out; the connection stays open until
// the operator ends it. Each hostile act is written to the standard error.
//
// Threads: Start and Stop on the main thread; one accepting thread and one thread per
// connection until its TLS handshake is done. Start before the hub module starts (the port
// it announces is this listener's), Stop after it ended.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::customer {

class HostileChannels {
 public:
  explicit HostileChannels(std::string modeFile);
  ~HostileChannels();
  HostileChannels(const HostileChannels&) = delete;
  HostileChannels& operator=(const HostileChannels&) = delete;

  // Listens on a loopback port of the system's choice and has the hub module announce that
  // port instead of opening listeners of its own. False when no port could be bound.
  bool Start();
  void Stop();

 private:
  void Accept();
  void Serve(int socket, const std::string& peer);

  const std::string modeFile_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> connections_;
};

}  // namespace vn::customer
