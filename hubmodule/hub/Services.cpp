#include "hubmodule/hub/Services.h"

#include <atomic>
#include <mutex>

#include "hubmodule/shared/common/Net/Stun.h"
#include "platform/netinfo/NetInfo.h"

namespace kelmark::vn2::hubmodule {

namespace {
std::atomic<int> g_ids{0};
std::mutex g_mutex;
std::shared_ptr<Services>& Current() {
  static std::shared_ptr<Services> s = std::make_shared<Services>();
  return s;
}
}  // namespace

void Services::InfoStartup() { tarvik::Net::Info::Startup(); }
void Services::InfoShutdown() { tarvik::Net::Info::Shutdown(); }
int Services::AddInfoClient(std::function<void(const NetInterfaces&)> callback) {
  return tarvik::Net::Info::AddClient(std::move(callback));
}
void Services::RemoveInfoClient(int id) { tarvik::Net::Info::RemoveClient(id); }

NatState Services::LocalInterfaceState(uint32_t address) {
  in_addr local{};
  local.s_addr = address;
  const auto& state = tarvik::Net::NATT::LocalInterfaceState(local);
  NatState out;
  out.external = state.external_address.s_addr;
  out.is_public = state.is_public;
  out.traversable = state.nat_t_possible;
  return out;
}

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
