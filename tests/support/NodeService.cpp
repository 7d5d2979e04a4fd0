/*
 * Runs a Node.js script as a child and talks to it through two pipes, one for commands and one for
 * its JSON event lines. A reader thread parses the output into a list guarded by a mutex and wakes
 * waiters, while the public methods query copies of that list. Startup and commands are both
 * confirmed by waiting for events, so nothing proceeds on the mere fact that a process was forked
 * or a line written. A separate helper makes certificates with the openssl program.
 */
#include "tests/support/NodeService.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "hubmodule/hub/JsonText.h"
#include "tests/support/TempDir.h"

#ifndef VN_SERVICES_DIR
#error "VN_SERVICES_DIR must name tests/services"
#endif

namespace vn::test {
namespace {

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

bool MakeServerCertificate(const std::filesystem::path& dir, const std::vector<std::string>& names,
                           std::string& failure) {
  const std::string d = dir.string();
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ",") + n;
  WriteFile(dir / "server.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=serverAuth\nsubjectAltName=" + list + "\n");
  const std::string curve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (!Run("cd " + Quote(d) + " && openssl req -x509" + curve +
           " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test Hub CA'"
           " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'") ||
      !Run("cd " + Quote(d) + " && openssl req" + curve + " -keyout server.key -out server.csr -subj '/CN=Test Hub'") ||
      !Run("cd " + Quote(d) + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
           " -out server.pem -days 2 -extfile server.ext")) {
    failure = "openssl could not make the test certificates";
    return false;
  }
  return true;
}

std::string NodeService::MissingModule(const std::string& needs) {
  const std::string services = VN_SERVICES_DIR;
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  if (::access((services + "/node_modules/" + needs).c_str(), R_OK) != 0)
    return "tests/services has no node_modules/" + needs + " (run scripts/install-deps)";
  return "";
}

NodeService::NodeService(const std::string& script, const std::vector<std::string>& args,
                         const std::filesystem::path& log, const std::string& needs) {
  const std::string services = VN_SERVICES_DIR;
  failure_ = MissingModule(needs);
  if (!failure_.empty()) return;
  std::vector<std::string> argv = {"/usr/bin/env", "node", services + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());

  int in[2], out[2];
  // Close-on-exec keeps the original descriptors out of the service; the copies dup2 makes on 0
  // and 1 do not inherit the flag and survive execv.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) ::dup2(fd, 2);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the fork result is looked at, so the destructor closes it after a failed fork
  // too.
  stdin_ = in[1];
  if (pid_ < 0) {
    ::close(out[0]);
    failure_ = "fork failed";
    return;
  }
  // The reader thread takes over this descriptor and closes it when the output ends.
  reader_ = std::thread([this, fd = out[0]] { ReadEvents(fd); });
  // A stand-in that exits (its port taken, say) ends the wait at once.
  WaitFor([&] { return Count("listening") >= 1 || OutputEnded(); }, 30000);
  // The wait also ends on a closed output or a time-out, so the event itself decides whether the
  // start succeeded.
  if (Count("listening") == 0) {
    failure_ = "the stand-in " + script + " did not start: " + ReadFile(log);
    return;
  }
  port_ = Events("listening").front()["port"].asInt();
}

NodeService::~NodeService() {
  if (stdin_ >= 0) ::close(stdin_);
  // SIGCONT comes first because a service stopped through Signal would not act on SIGTERM. The pid
  // is signalled as well as the group, in case the child has not yet made its own group.
  if (pid_ > 0) {
    ::kill(-pid_, SIGCONT);
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The reader leaves its loop at end of file, which comes once no process holds the output pipe's
  // write end, so it is joined after the child was reaped.
  if (reader_.joinable()) reader_.join();
}

void NodeService::Signal(int sig) {
  if (pid_ > 0) ::kill(-pid_, sig);
}

// A read may end in mid-line: pending keeps the unfinished tail until a later read brings its
// newline. A last line without a newline is dropped.
void NodeService::ReadEvents(int fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      Json::Value event;
      const bool ok = kelmark::vn2::hubmodule::json::Parse(std::string_view(pending.data(), eol), event);
      // Erased only after parsing, because the view given to Parse points into pending.
      pending.erase(0, eol + 1);
      if (!ok) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  outputEnded_ = true;
  changed_.notify_all();
}

bool NodeService::OutputEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputEnded_;
}

bool NodeService::Command(const Json::Value& command) {
  if (stdin_ < 0) return false;
  // Counted before the write, so that an answer arriving at once still raises the count above it.
  const size_t before = Count("done");
  const std::string line = kelmark::vn2::hubmodule::json::Write(command) + "\n";
  if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  return WaitForCount("done", before + 1);
}

std::vector<Json::Value> NodeService::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<Json::Value> NodeService::Events(const std::string& kind) {
  std::vector<Json::Value> out;
  for (auto& e : Events())
    if (e["event"].asString() == kind) out.push_back(e);
  return out;
}

size_t NodeService::Count(const std::string& kind) { return Events(kind).size(); }

// The predicate runs with the mutex released, because Count and OutputEnded lock it themselves and
// it is not recursive. A notification falling between the check and the wait is lost, but the 50
// ms slices bound the delay: with ms at 120 the waits end at about 50, 100 and 120. One last check
// at the deadline decides the result.
bool NodeService::WaitFor(const std::function<bool()>& predicate, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    lock.unlock();
    if (predicate()) return true;
    lock.lock();
    // Also re-check now and then: the predicate may look at more than the events.
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return predicate();
    }
  }
}

bool NodeService::WaitForCount(const std::string& kind, size_t count, int ms) {
  return WaitFor([&] { return Count(kind) >= count; }, ms);
}

}  // namespace vn::test
