/*
 * Lets a test steer port-mapping code without a network or long waits. Clock sleeps poll the time
 * the test sets, and an engine decides each update under its mutex, records it and then wakes the
 * test thread. The constructor of FakeGatewayNet wires the environment to lambdas that capture
 * this, so the object must outlive every user of env_, copies included.
 */
#include "tests/support/FakeGateway.h"

#include <chrono>
#include <thread>

namespace vn::test {

using tarvik::Core::Semaphore;
using tarvik::Net::NATT::GatewayEngine;

// Short timed waits alternate with a look at the fake time, so Advance and Set need not notify
// anyone. The semaphore is tried first: when it is signalled and the time has also come, the
// result is true.
bool FakeClock::WaitUntil(Semaphore::Handle wake, time_t until) {
  // Published before the loop, so a test can see that the worker sleeps, and until when, before it
  // moves the clock.
  sleepingUntil_ = until;
  for (;;) {
    if (Semaphore::TimedWait(wake, 1)) {
      sleepingUntil_ = 0;
      return true;
    }
    if (Now() >= until) {
      sleepingUntil_ = 0;
      return false;
    }
  }
}

FakeEngine::FakeEngine(std::shared_ptr<FakeClock> clock, const char* name, uint32_t external)
    : clock_(std::move(clock)), name_(name) {
  valid = true;
  external_ip = external;
}

void FakeEngine::MaybeStall() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !stalled_; });
}

void FakeEngine::Stall() {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_ = true;
}

void FakeEngine::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = false;
  }
  // cv_ also serves WaitForUpdates, so waking a single waiter could pick the wrong one and leave a
  // stalled call blocked.
  cv_.notify_all();
}

void FakeEngine::Close() {
  ++closes_;
  valid = false;
}

bool FakeEngine::CheckStatus() {
  // A stalled check is not counted yet, whereas UpdateMapping counts its entry before it stalls.
  MaybeStall();
  ++checks_;
  return valid && answers_.load();
}

void FakeEngine::FailNextUpdates(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  failUpdates_ = n;
}

void FakeEngine::SetUpdateScript(UpdateScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

bool FakeEngine::UpdateMapping(const std::string& description, uint16_t localPort, uint16_t& externalPort, int lease,
                               time_t& expiry) {
  ++entered_;
  MaybeStall();
  // Taken before externalPort is overwritten, so the record keeps the port as asked; the time is
  // the one after any stall.
  FakeUpdate call{description, localPort, externalPort, lease, clock_->Now()};
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested first, so a closed or silent engine neither uses up a planned failure nor runs the
    // script.
    if (!valid || !answers_.load()) {
      ok = false;
    } else if (failUpdates_ > 0) {
      --failUpdates_;
      ok = false;
    } else if (script_) {
      // Runs with mutex_ held, so the script must not call methods of this engine that lock, such
      // as Updates or Stall. It gets the call by reference, and its changes end up in the record.
      ok = script_(call, externalPort, expiry);
    } else {
      if (externalPort == 0) externalPort = localPort;
      const int max = maxLifetime_.load();
      // At time 1000 a lease of 3600 expires at 4600, or at 1600 with a maximum of 600. A lease of
      // 0 gives expiry 0 whatever the maximum.
      expiry = lease == 0 ? 0 : call.at + (max >= 0 && max < lease ? max : lease);
    }
    // Failed calls are recorded too, so WaitForUpdates counts attempts, not successes.
    updates_.push_back(call);
  }
  cv_.notify_all();
  return ok;
}

bool FakeEngine::RemoveMapping(uint16_t localPort, uint16_t externalPort) {
  std::lock_guard<std::mutex> lock(mutex_);
  removals_.emplace_back(localPort, externalPort);
  return true;
}

std::vector<FakeUpdate> FakeEngine::Updates() {
  std::lock_guard<std::mutex> lock(mutex_);
  return updates_;
}

std::vector<std::pair<uint16_t, uint16_t>> FakeEngine::Removals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return removals_;
}

bool FakeEngine::WaitForUpdates(size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  // False means the 20 seconds ran out first.
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return updates_.size() >= n; });
}

FakeGatewayNet::FakeGatewayNet() : clock_(std::make_shared<FakeClock>()) {
  env_.clock = clock_;
  env_.getInt = [this](const char* key, int def) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ints_.find(key);
    return it == ints_.end() ? def : it->second;
  };
  env_.getString = [this](const char* key) { return GetString(key); };
  env_.setString = [this](const char* key, const std::string& value) { SetString(key, value); };
  auto take = [this](std::deque<std::shared_ptr<FakeEngine>>& queue, std::atomic<int>& probes) -> GatewayEngine::Ptr {
    // Counted even when the queue is empty, so the counters show how often the code under test
    // looked for a device.
    ++probes;
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue.empty()) return nullptr;
    // An offered nullptr is taken like an engine: offering nullptr and then an engine makes the
    // first probe fail and the second succeed.
    auto e = queue.front();
    queue.pop_front();
    return e;
  };
  // Captures take by value because the local ends with the constructor; the queue and counter it
  // gets are members.
  env_.createUpnp = [this, take](uint32_t, uint32_t, std::shared_ptr<tarvik::Net::NATT::StopSignal>) { return take(upnp_, upnpProbes_); };
  env_.createNatPmp = [this, take](uint32_t, uint32_t, std::shared_ptr<tarvik::Net::NATT::StopSignal>) { return take(natpmp_, natpmpProbes_); };
}

void FakeGatewayNet::OfferUpnp(std::shared_ptr<FakeEngine> engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  upnp_.push_back(std::move(engine));
}

void FakeGatewayNet::OfferNatPmp(std::shared_ptr<FakeEngine> engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  natpmp_.push_back(std::move(engine));
}

std::shared_ptr<FakeEngine> FakeGatewayNet::MakeEngine(const char* name, const char* external) {
  uint32_t a = 0;
  tarvik::Net::NATT::ParseDotted(external, a);
  return std::make_shared<FakeEngine>(clock_, name, a);
}

void FakeGatewayNet::SetInt(const std::string& key, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  ints_[key] = value;
}

std::string FakeGatewayNet::GetString(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = strings_.find(key);
  return it == strings_.end() ? "" : it->second;
}

void FakeGatewayNet::SetString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  strings_[key] = value;
}

}  // namespace vn::test
