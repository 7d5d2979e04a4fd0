#pragma once
// Scripted gateways for what a real one never answers: a UPnP IGD (SSDP answer, device
// description and the SOAP actions the engines use) and a NAT-PMP responder. Each serves on
// one local IPv4 address on threads of its own; tests run them inside a network namespace
// of their own (SSDP needs a multicast-capable link, which lo is not).
//
// Threads: the serving threads answer requests; the test thread scripts the answers and
// reads the requests; every member is guarded by the object's mutex.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

class FakeIgd {
 public:
  struct Request {
    std::string action;
    std::map<std::string, std::string> args;  // NewExternalPort, NewLeaseDuration, ...
  };
  struct Entry {
    std::string client;
    uint16_t port = 0;
    std::string lease;
  };

  explicit FakeIgd(std::string address) : address_(std::move(address)) {}
  ~FakeIgd();
  // Opens the SSDP and HTTP sockets and starts serving; false when a socket failed.
  bool Start();

  // "" makes GetExternalIPAddress answer 501.
  void SetExternalAddress(const std::string& text);
  // UPnP error codes of the next AddPortMapping requests (0: success); success once used up.
  void ScriptAddPortMapping(std::deque<int> codes);
  // GetGenericPortMappingEntry answers an entry for every index.
  void SetEndlessList(bool endless);
  void SetEntry(uint16_t externalPort, Entry entry);
  std::map<uint16_t, Entry> Entries();
  std::vector<Request> Requests(const std::string& action);

 private:
  void ServeSsdp();
  void ServeHttp();
  std::string Answer(const std::string& action, const std::map<std::string, std::string>& args, int& status);

  const std::string address_;
  int ssdp_ = -1, http_ = -1;
  uint16_t httpPort_ = 0;
  std::atomic<bool> stop_{false};
  std::thread ssdpThread_, httpThread_;
  std::mutex mutex_;
  std::string external_ = "198.51.100.20";
  std::deque<int> addCodes_;
  bool endless_ = false;
  std::map<uint16_t, Entry> entries_;
  std::vector<Request> requests_;
};

class FakeNatPmp {
 public:
  explicit FakeNatPmp(std::string address) : address_(std::move(address)) {}
  ~FakeNatPmp();
  bool Start();  // binds address:5351

  void SetPublicAddress(const std::string& text);
  void SetResultCode(uint16_t code);         // of every answer
  void SetPrivatePort(int port);             // answer this private port; -1: the one asked
  void SetMaxLifetime(uint32_t seconds);     // grant at most this lifetime
  void SetSilent(bool silent);               // answer nothing
  int Requests() const { return requests_.load(); }
  // Lifetime asked in the last mapping request.
  uint32_t LastAskedLifetime();

 private:
  void Serve();

  const std::string address_;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  uint32_t public_ = 0;
  uint16_t result_ = 0;
  int privatePort_ = -1;
  uint32_t maxLifetime_ = 0xFFFFFFFFu;
  bool silent_ = false;
  uint32_t lastAsked_ = 0;
};

}  // namespace vn::test
