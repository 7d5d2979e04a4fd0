#include "tests/support/RelayHub.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"

#ifndef VN_SERVICES_DIR
#error "VN_SERVICES_DIR must name tests/services"
#endif

namespace vn::test {
namespace {

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

RelayHub::RelayHub(Options options) {
  const std::string d = dir_.path().string();
  const std::string services = VN_SERVICES_DIR;
  if (::access((services + "/node_modules/ws").c_str(), R_OK) != 0) {
    failure_ = "tests/services has no node_modules (run npm ci there)";
    return;
  }
  std::string names;
  for (const auto& n : options.names) names += (names.empty() ? "" : ",") + n;
  WriteFile(dir_ / "server.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                 "extendedKeyUsage=serverAuth\nsubjectAltName=" + names + "\n");
  const std::string curve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (!Run("cd " + Quote(d) + " && openssl req -x509" + curve +
           " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test Hub CA'"
           " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'") ||
      !Run("cd " + Quote(d) + " && openssl req" + curve + " -keyout server.key -out server.csr -subj '/CN=Test Hub'") ||
      !Run("cd " + Quote(d) + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
           " -out server.pem -days 2 -extfile server.ext")) {
    failure_ = "openssl could not make the test certificates";
    return;
  }

  Json::Value tokens(Json::objectValue);
  for (const auto& [k, v] : options.tokens) tokens[k] = v;
  std::vector<std::string> argv = {"/usr/bin/env", "node", services + "/relay-hub.js", "--cert", d + "/server.pem",
                                   "--key", d + "/server.key", "--ping", std::to_string(options.ping),
                                   "--tokens", kelmark::vn2::hubmodule::json::Write(tokens)};
  if (!options.pong) argv.push_back("--no-pong");

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int log = ::open((d + "/relay-hub.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) ::dup2(log, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  if (pid_ < 0) {
    ::close(out[0]);
    failure_ = "fork failed";
    return;
  }
  reader_ = std::thread([this, fd = out[0]] { ReadEvents(fd); });
  if (!WaitForCount("listening", 1, 30000)) {
    failure_ = "the stand-in hub did not start: " + ReadFile(dir_ / "relay-hub.log");
    return;
  }
  port_ = Events("listening").front()["port"].asInt();
  relay_port_ = Events("listening").front()["relay"].asInt();
}

RelayHub::~RelayHub() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void RelayHub::ReadEvents(int fd) {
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
      pending.erase(0, eol + 1);
      if (!ok) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    }
  }
  ::close(fd);
}

bool RelayHub::Command(const Json::Value& command) {
  if (stdin_ < 0) return false;
  const size_t before = Count("done");
  const std::string line = kelmark::vn2::hubmodule::json::Write(command) + "\n";
  if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  return WaitForCount("done", before + 1);
}

std::vector<Json::Value> RelayHub::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<Json::Value> RelayHub::Events(const std::string& kind) {
  std::vector<Json::Value> out;
  for (auto& e : Events())
    if (e["event"].asString() == kind) out.push_back(e);
  return out;
}

std::vector<std::string> RelayHub::Received() {
  std::vector<std::string> out;
  for (auto& e : Events("recv")) out.push_back(e["text"].asString());
  return out;
}

std::vector<Json::Value> RelayHub::ReceivedEvents(const std::string& command) {
  std::vector<Json::Value> out;
  for (auto& e : Events("recv")) {
    Json::Value m;
    if (kelmark::vn2::hubmodule::json::Parse(e["text"].asString(), m) &&
        kelmark::vn2::hubmodule::json::Text(m, "_") == command)
      out.push_back(e);
  }
  return out;
}

std::vector<std::string> RelayHub::Received(const std::string& command) {
  std::vector<std::string> out;
  for (auto& e : ReceivedEvents(command)) out.push_back(e["text"].asString());
  return out;
}

size_t RelayHub::Count(const std::string& kind) { return Events(kind).size(); }

bool RelayHub::WaitFor(const std::function<bool()>& predicate, int ms) {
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

bool RelayHub::WaitForCount(const std::string& kind, size_t count, int ms) {
  return WaitFor([&] { return Count(kind) >= count; }, ms);
}

void ConfigureHubClient(const RelayHub& hub, const TempDir& home, bool withCa) {
  ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
  const bool root = tarvik::Platform::IsRoot();
  tarvik::Config::SetString("server_host", "localhost", root);
  tarvik::Config::SetString("hub_port", std::to_string(hub.port()), root);
  tarvik::Config::SetString("tls_ca_file", withCa ? hub.ca_file() : "", root);
}

}  // namespace vn::test
