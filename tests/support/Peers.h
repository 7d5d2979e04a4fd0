#pragma once
// Helpers for tests against real peers on loopback: free ports, child processes stopped at
// the end, loopback TCP pairs, and a small listening socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Wait.h"

namespace vn::test {

// A port (TCP, or UDP with SOCK_DGRAM) that was free a moment ago on 127.0.0.1.
inline int FreePort(int type = SOCK_STREAM) {
  const int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline int ConnectLoopback(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Connects every 20 ms until something accepts on the port.
inline bool WaitForPort(int port, int ms = 5000) {
  return Eventually(
      [&] {
        const int s = ConnectLoopback(port);
        if (s < 0) return false;
        ::close(s);
        return true;
      },
      ms, 20);
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int Accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Two connected loopback TCP descriptors (client, server).
inline std::pair<int, int> TcpPair() {
  Listener l;
  const int c = ConnectLoopback(l.port);
  const int s = l.Accept();
  return {c, s};
}

inline bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A child process, stopped (SIGTERM, then SIGKILL) when the object goes.
class Child {
 public:
  Child() = default;
  // stdinPipe: give the child a pipe as standard input (WriteStdin); output goes to logPath.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath = "/dev/null", bool stdinPipe = false) {
    int in[2] = {-1, -1};
    if (stdinPipe && ::pipe(in) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (stdinPipe) {
        ::dup2(in[0], 0);
        ::close(in[1]);
      } else {
        const int nul = ::open("/dev/null", O_RDONLY);
        ::dup2(nul, 0);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (stdinPipe) {
      ::close(in[0]);
      stdin_ = in[1];
    }
    return true;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void WriteStdin(const std::string& s) {
    if (stdin_ >= 0) (void)!::write(stdin_, s.data(), s.size());
  }
  void Stop() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Child() { Stop(); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Starts a stand-in that prints its port as the first line of its output (into outPath);
// the port, or 0 when it did not start or printed none within 20 s.
inline int StartPrintingPort(Child& child, const std::vector<std::string>& argv, const std::string& outPath) {
  if (!child.Start(argv, outPath)) return 0;
  for (int i = 0; i < 1000; ++i) {
    std::string text;
    if (FILE* f = std::fopen(outPath.c_str(), "r")) {
      char buf[64];
      text.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    if (text.find('\n') != std::string::npos) return std::atoi(text.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace vn::test
