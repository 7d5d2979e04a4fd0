#pragma once
// An e2e program (host or viewer) in a child process, driven line by line through pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace vn::e2e {

class HostProcess {
 public:
  // stderrPath: a file that takes the program's standard error (its log); empty: ours.
  explicit HostProcess(const std::string& program, const std::string& stderrPath = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!stderrPath.empty())
      posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
  }
  ~HostProcess() {
    if (pid_ > 0) {
      Command("quit", 5000);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (toHost_ >= 0) ::close(toHost_);
    if (fromHost_ >= 0) ::close(fromHost_);
  }
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Waits at most timeoutMs for the program to end: its exit status, or -1 (still running,
  // or ended by a signal).
  int WaitExit(int timeoutMs) {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int waited = 0;; waited += 10) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (r < 0 || waited >= timeoutMs) return -1;
      usleep(10000);
    }
  }

  // One line from the host; "" after timeoutMs or when it ended.
  std::string ReadLine(int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return {};
      pollfd p{fromHost_, POLLIN, 0};
      if (poll(&p, 1, left) != 1) return {};
      char chunk[4096];
      ssize_t n = ::read(fromHost_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, size_t(n));
    }
  }
  void Write(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(toHost_, l.data(), l.size());
  }
  std::string Command(const std::string& line, int timeoutMs = 10000) {
    Write(line);
    return ReadLine(timeoutMs);
  }

 private:
  pid_t pid_ = -1;
  int toHost_ = -1, fromHost_ = -1;
  std::string buffer_;
};

}  // namespace vn::e2e
