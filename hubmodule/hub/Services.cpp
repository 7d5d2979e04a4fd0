#include "hubmodule/hub/Services.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <tuple>

namespace kelmark::vn2::hubmodule {

bool NetAddress::operator<(const NetAddress& o) const {
  if (family != o.family) return family < o.family;
  if (const int c = std::memcmp(bytes, o.bytes, sizeof bytes); c != 0) return c < 0;
  return scope < o.scope;
}
bool NetAddress::operator==(const NetAddress& o) const {
  return family == o.family && std::memcmp(bytes, o.bytes, sizeof bytes) == 0 && scope == o.scope;
}
bool NetInterface::operator<(const NetInterface& o) const {
  return std::tie(mac, addresses) < std::tie(o.mac, o.addresses);
}
bool NetInterface::operator==(const NetInterface& o) const {
  return mac == o.mac && addresses == o.addresses;
}

namespace {
std::atomic<int> g_ids{0};
std::mutex g_mutex;
std::shared_ptr<Services>& Current() {
  static std::shared_ptr<Services> s = std::make_shared<Services>();
  return s;
}
}  // namespace

int Services::AddInfoClient(std::function<void(const NetInterfaces&)>) { return ++g_ids; }
int Services::AddPortMapperClient(uint16_t, const std::string&,
                                  std::function<void(const std::set<MappedEndpoint>&, const std::string&)>) {
  return ++g_ids;
}

Services& GetServices() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return *Current();
}

void SetServices(std::shared_ptr<Services> services) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Current() = services ? std::move(services) : std::make_shared<Services>();
}

}  // namespace kelmark::vn2::hubmodule
