#include "hubmodule/shared/common/Net/Admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <mutex>

namespace tarvik::Net {

namespace {

// The counts, shared by the admission and its tickets.
struct Counts {
  std::mutex lock;
  int total = 0;
  std::map<std::string, int> bySource;  // only sources with connections in progress
};

class AdmissionImpl : public Admission {
 public:
  explicit AdmissionImpl(Limits limits) : limits_(limits), counts_(std::make_shared<Counts>()) {}

  Ticket Admit(const std::string& source) override {
    {
      std::lock_guard<std::mutex> lock(counts_->lock);
      auto it = counts_->bySource.find(source);
      const int fromSource = it == counts_->bySource.end() ? 0 : it->second;
      if (counts_->total >= limits_.total || fromSource >= limits_.perSource) return nullptr;
      ++counts_->total;
      ++counts_->bySource[source];
    }
    // The deleter gives the place back; the ticket points at nothing else.
    auto counts = counts_;
    return Ticket(counts.get(), [counts, source](void*) {
      std::lock_guard<std::mutex> lock(counts->lock);
      --counts->total;
      if (auto it = counts->bySource.find(source); it != counts->bySource.end() && --it->second <= 0)
        counts->bySource.erase(it);
    });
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
    std::memset(&prefix.s6_addr[8], 0, 8);
    return ::inet_ntop(AF_INET6, &prefix, text, sizeof text) ? std::string(text) + "/64" : "";
  }
  return "";
}

}  // namespace tarvik::Net
