#pragma once
// A stand-in service of tests/services run under Node.js as a child process (its own
// process group): JSON event lines read from its stdout as they come, scripting commands
// written to its stdin (each answered by a "done" event), and the test certificates the
// stand-ins serve.
//
// Threads: one reader thread collects events; every method may be called from any thread.
#include <json/value.h>

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

// Makes a throwaway CA (ca.pem, ca.key) and a server certificate signed by it (server.pem,
// server.key) with the given subject names in dir. False, with the reason, when openssl fails.
bool MakeServerCertificate(const std::filesystem::path& dir, const std::vector<std::string>& names,
                           std::string& failure);

class NodeService {
 public:
  // Starts tests/services/<script> with the arguments, its stderr appended to log, and
  // waits for its "listening" event. needs: a module folder of node_modules it requires.
  NodeService(const std::string& script, const std::vector<std::string>& args, const std::filesystem::path& log,
              const std::string& needs);
  ~NodeService();
  NodeService(const NodeService&) = delete;
  NodeService& operator=(const NodeService&) = delete;

  // Why it could not start (empty when running).
  const std::string& failure() const { return failure_; }
  // What this machine lacks to run a service needing that module folder (node, or the
  // folder: "" when nothing is missing), known without starting it.
  static std::string MissingModule(const std::string& needs);
  int port() const { return port_; }

  bool Command(const Json::Value& command);
  std::vector<Json::Value> Events();
  std::vector<Json::Value> Events(const std::string& kind);
  size_t Count(const std::string& kind);
  bool WaitFor(const std::function<bool()>& predicate, int ms = 20000);
  bool WaitForCount(const std::string& kind, size_t count, int ms = 20000);
  // Sends a signal to the service's process group (SIGSTOP, SIGCONT).
  void Signal(int sig);

 private:
  void ReadEvents(int fd);
  bool OutputEnded();

  std::string failure_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> events_;
  bool outputEnded_ = false;  // the stand-in closed its output (it exited): guarded by mutex_
};

}  // namespace vn::test

// In a test body: a stand-in this machine cannot run (`missing`, what it lacks, not empty)
// skips the test with that reason; one it can run that did not start (`started` false)
// fails it with `failure`.
#define VN_START_STAND_IN(missing, started, failure)                                     \
  do {                                                                                   \
    if (const std::string vn_missing_ = (missing); !vn_missing_.empty()) GTEST_SKIP() << vn_missing_; \
    ASSERT_TRUE(started) << (failure);                                                   \
  } while (0)
