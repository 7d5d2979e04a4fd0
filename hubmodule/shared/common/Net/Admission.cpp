/*
 * Counts connections in progress against a total and a per-source limit, and shuts a silent one
 * down when a new one needs its room. The admission and its places share one Counts object, whose
 * single lock also guards the state of each place. A place enters the silent map in Silent and
 * leaves it in Spoke; it stops counting when its ticket is destroyed or when Admit makes it give
 * way. SourceOf makes the text that the per-source limit is counted by.
 */
#include "hubmodule/shared/common/Net/Admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace tarvik::Net {

namespace {

class PlaceImpl;

// The counts, shared by the admission and its places.
struct Counts {
  std::mutex lock;
  int total = 0;
  std::map<std::string, int> bySource;     // only sources with connections in progress
  // The silent places in the order they give way: those that never spoke before those that
  // did (a TLS handshake done costs a flood more than a bare connection), then the oldest.
  std::map<std::pair<int, uint64_t>, PlaceImpl*> silent;
  // Gives each place its own number, so that two keys in silent cannot be equal.
  uint64_t next = 0;
  uint64_t gaveWay = 0;
};

class PlaceImpl : public Admission::Place {
 public:
  PlaceImpl(std::shared_ptr<Counts> counts, std::string source, uint64_t order)
      : counts_(std::move(counts)), source_(std::move(source)), order_(order) {}

  ~PlaceImpl() override {
    std::lock_guard<std::mutex> lock(counts_->lock);
    // The map holds raw pointers, so the entry must go before the object does. A place that gave
    // way was already uncounted, which counted_ records.
    counts_->silent.erase(Key());
    if (counted_) Uncount(*counts_, source_);
  }

  void Silent(std::function<void()> giveWay) override {
    std::lock_guard<std::mutex> lock(counts_->lock);
    if (!counted_) {
      if (giveWay) giveWay();
      return;
    }
    giveWay_ = std::move(giveWay);
    counts_->silent[Key()] = this;
  }

  bool Spoke() override {
    std::lock_guard<std::mutex> lock(counts_->lock);
    // Must come before spoken_ changes: spoken_ is part of the key, and the old entry could not be
    // found afterwards.
    counts_->silent.erase(Key());
    giveWay_ = nullptr;
    if (counted_) ++spoken_;
    return counted_;
  }

  // The caller holds the lock: the place stops counting and its connection is shut down.
  void GiveWayLocked() {
    counts_->silent.erase(Key());
    counted_ = false;
    Uncount(*counts_, source_);
    ++counts_->gaveWay;
    if (auto giveWay = std::move(giveWay_)) giveWay();
    giveWay_ = nullptr;
  }

  static void Uncount(Counts& counts, const std::string& source) {
    --counts.total;
    if (auto it = counts.bySource.find(source); it != counts.bySource.end() && --it->second <= 0)
      counts.bySource.erase(it);
  }

 private:
  std::pair<int, uint64_t> Key() const { return {spoken_, order_}; }

  const std::shared_ptr<Counts> counts_;
  const std::string source_;
  const uint64_t order_;
  // Guarded by the counts' lock.
  bool counted_ = true;
  // First part of the key: of {0,7}, {0,9} and {1,2}, the place {0,7} gives way first and {1,2}
  // last, although it is the oldest.
  int spoken_ = 0;  // how often the peer spoke
  std::function<void()> giveWay_;
};

class AdmissionImpl : public Admission {
 public:
  explicit AdmissionImpl(Limits limits) : limits_(limits), counts_(std::make_shared<Counts>()) {}

  Ticket Admit(const std::string& source) override {
    std::lock_guard<std::mutex> lock(counts_->lock);
    auto it = counts_->bySource.find(source);
    const int fromSource = it == counts_->bySource.end() ? 0 : it->second;
    // Checked before the total, so a source at its limit is refused without pushing another
    // connection out.
    if (fromSource >= limits_.perSource) return nullptr;
    if (counts_->total >= limits_.total) {
      if (counts_->silent.empty()) return nullptr;
      // Frees one place, so a total of 32 goes to 31 and back to 32 below. It may also erase the
      // entry that `it` points to, so the source is looked up afresh afterwards.
      counts_->silent.begin()->second->GiveWayLocked();
    }
    ++counts_->total;
    ++counts_->bySource[source];
    return std::make_shared<PlaceImpl>(counts_, source, counts_->next++);
  }

  int InProgress() override {
    std::lock_guard<std::mutex> lock(counts_->lock);
    return counts_->total;
  }

  int InProgress(const std::string& source) override {
    std::lock_guard<std::mutex> lock(counts_->lock);
    auto it = counts_->bySource.find(source);
    return it == counts_->bySource.end() ? 0 : it->second;
  }

  uint64_t GaveWay() override {
    std::lock_guard<std::mutex> lock(counts_->lock);
    return counts_->gaveWay;
  }

 private:
  const Limits limits_;
  const std::shared_ptr<Counts> counts_;
};

}  // namespace

Admission::Ptr CreateAdmission(Admission::Limits limits) { return std::make_shared<AdmissionImpl>(limits); }

std::string SourceOf(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    return ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) ? text : "";
  }
  if (address && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    in6_addr prefix = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&prefix)) return ::inet_ntop(AF_INET, &prefix.s6_addr[12], text, sizeof text) ? text : "";
    // Clears the lower 64 bits, so that all addresses of one /64 give the same text.
    std::memset(&prefix.s6_addr[8], 0, 8);
    return ::inet_ntop(AF_INET6, &prefix, text, sizeof text) ? std::string(text) + "/64" : "";
  }
  return "";
}

}  // namespace tarvik::Net
