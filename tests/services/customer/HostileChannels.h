#pragma once
// The customer stand-in as a hostile peer: a TCP listener of its own is announced in place of
// the hub module's, so that the channels an operator dials to this node can be made to misbehave.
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
// Threads: Start, Announce and Stop on the main thread; one accepting thread and one thread
// per connection until its TLS handshake is done. Announce after every login of the hub
// module (each login opens its listeners anew), Stop after the hub module ended.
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

  // Listens on a loopback port of the system's choice. False when none could be bound.
  bool Start();
  // Has the hub module announce this listener's port in place of its own.
  void Announce();
  void Stop();

 private:
  void Accept();
  void Serve(int socket, const std::string& peer);

  const std::string modeFile_;
  std::string port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> connections_;
};

}  // namespace vn::customer
