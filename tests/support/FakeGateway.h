#pragma once
// Stand-ins for the port-mapping service's surroundings: a clock the test moves by hand,
// a scripted gateway engine and an Environment that hands out the engines and keeps the
// settings in memory.
//
// Threads: the worker thread calls the clock, the engines and the settings; the test
// thread scripts them and reads what they recorded. Every member is guarded by the
// object's own mutex.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hubmodule/shared/common/Net/NATT.h"

namespace vn::test {

class FakeClock : public tarvik::Net::NATT::Clock {
 public:
  explicit FakeClock(time_t start = 1'700'000'000) : now_(start) {}
  time_t Now() override { return now_.load(); }
  bool WaitUntil(tarvik::Core::Semaphore::Handle wake, time_t until) override;
  void Advance(time_t seconds) { now_ += seconds; }
  void Set(time_t t) { now_ = t; }
  // The time the worker sleeps until, 0 while it does not sleep on the clock.
  time_t SleepingUntil() const { return sleepingUntil_.load(); }

 private:
  std::atomic<time_t> now_;
  std::atomic<time_t> sleepingUntil_{0};
};

// One UpdateMapping call as the engine saw it.
struct FakeUpdate {
  std::string description;
  uint16_t localPort = 0;
  uint16_t externalPort = 0;  // as asked
  int lease = 0;
  time_t at = 0;
};

class FakeEngine : public tarvik::Net::NATT::GatewayEngine {
 public:
  // Results of the next UpdateMapping calls (true when the list runs out).
  using UpdateScript = std::function<bool(FakeUpdate& call, uint16_t& externalPort, time_t& expiry)>;

  FakeEngine(std::shared_ptr<FakeClock> clock, const char* name, uint32_t external);

  const char* Name() const override { return name_; }
  void Close() override;
  bool CheckStatus() override;
  bool UpdateMapping(const std::string& description, uint16_t localPort, uint16_t& externalPort, int lease,
                     time_t& expiry) override;
  void ListMappings() override {}
  bool RemoveMapping(uint16_t localPort, uint16_t externalPort) override;

  // Scripting.
  void SetAnswers(bool answers) { answers_ = answers; }
  void FailNextUpdates(int n);
  // Leases are granted for at most this many seconds, like a gateway that shortens them
  // (a lease asked for as permanent stays so); -1: as asked.
  void SetMaxLifetime(int seconds) { maxLifetime_ = seconds; }
  void SetUpdateScript(UpdateScript script);
  // While stalled every call blocks until Release.
  void Stall();
  void Release();

  // Records.
  std::vector<FakeUpdate> Updates();
  std::vector<std::pair<uint16_t, uint16_t>> Removals();
  int Checks() const { return checks_.load(); }
  int Entered() const { return entered_.load(); }  // UpdateMapping calls begun, stalled ones too
  int Closes() const { return closes_.load(); }
  // Waits (up to 20 s) until n update calls were made.
  bool WaitForUpdates(size_t n);

 private:
  void MaybeStall();

  std::shared_ptr<FakeClock> clock_;
  const char* name_;
  std::atomic<bool> answers_{true};
  std::atomic<int> checks_{0};
  std::atomic<int> closes_{0};
  std::atomic<int> entered_{0};
  std::atomic<int> maxLifetime_{-1};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stalled_ = false;
  int failUpdates_ = 0;
  UpdateScript script_;
  std::vector<FakeUpdate> updates_;
  std::vector<std::pair<uint16_t, uint16_t>> removals_;
};

// The Environment of a test: fake clock, settings in memory, engines from queues.
class FakeGatewayNet {
 public:
  FakeGatewayNet();

  const tarvik::Net::NATT::Environment& Env() const { return env_; }
  std::shared_ptr<FakeClock> Clock() const { return clock_; }

  // The engine the next UPnP (NAT-PMP) probe finds; nullptr: no device. Once the queue is
  // empty, probes find nothing.
  void OfferUpnp(std::shared_ptr<FakeEngine> engine);
  void OfferNatPmp(std::shared_ptr<FakeEngine> engine);
  std::shared_ptr<FakeEngine> MakeEngine(const char* name = "upnp", const char* external = "198.51.100.7");
  int UpnpProbes() const { return upnpProbes_.load(); }
  int NatPmpProbes() const { return natpmpProbes_.load(); }

  void SetInt(const std::string& key, int value);
  std::string GetString(const std::string& key);
  void SetString(const std::string& key, const std::string& value);

 private:
  std::shared_ptr<FakeClock> clock_;
  tarvik::Net::NATT::Environment env_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<FakeEngine>> upnp_, natpmp_;
  std::map<std::string, int> ints_;
  std::map<std::string, std::string> strings_;
  std::atomic<int> upnpProbes_{0}, natpmpProbes_{0};
};

// What a port-mapping client was handed, call by call. Must outlive the service that calls it.
class MappingCalls {
 public:
  tarvik::Net::NATT::ClientCallback Callback() {
    return [this](const tarvik::Net::NATT::MappedEndpoints& e, const std::string& json) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace_back(e, json);
    };
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  std::pair<tarvik::Net::NATT::MappedEndpoints, std::string> Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<tarvik::Net::NATT::MappedEndpoints, std::string>> calls_;
};

}  // namespace vn::test
