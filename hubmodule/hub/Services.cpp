/*
 * Implements Services by forwarding to the process-wide interface monitor, NAT probe and USB
 * notifier, and to a port mapper that belongs to the object itself. Beyond forwarding, it copies
 * the libraries' endpoints, NAT state and device maps into the plain types of Services.h, so
 * callers do not depend on the library types. DefaultServices makes one such object at first use
 * and shares it.
 */
#include "hubmodule/hub/Services.h"

#include <mutex>

#include "hubmodule/shared/common/Net/NATT.h"
#include "hubmodule/shared/common/Net/Stun.h"
#include "hubmodule/shared/common/USB/USB.h"
#include "platform/netinfo/NetInfo.h"

namespace kelmark::vn2::hubmodule {

namespace {

class SystemServices final : public Services {
 public:
  void InfoStartup() override { tarvik::Net::Info::Startup(); }
  void InfoShutdown() override { tarvik::Net::Info::Shutdown(); }
  int AddInfoClient(std::function<void(const NetInterfaces&)> callback) override {
    return tarvik::Net::Info::AddClient(std::move(callback));
  }
  void RemoveInfoClient(int id) override { tarvik::Net::Info::RemoveClient(id); }

  int AddPortMapperClient(uint16_t port, const std::string& saved,
                          std::function<void(const std::set<MappedEndpoint>&, const std::string&)> callback) override {
    return mapper_->AddPortMapperClient(
        port, saved,
        [callback = std::move(callback)](const tarvik::Net::NATT::MappedEndpoints& endpoints, const std::string& text) {
          std::set<MappedEndpoint> out;
          for (const auto& e : endpoints) out.insert({e.address, e.port});
          callback(out, text);
        });
  }
  void RemovePortMapperClient(int id) override { mapper_->RemovePortMapperClient(id); }
  // The monitor and the mapper are not connected here: whoever gets the monitor's callback has to
  // pass the new interface set on to the mapper.
  void OnNetworkInterfacesUpdated(const NetInterfaces& interfaces) override {
    mapper_->OnNetworkInterfacesUpdated(interfaces);
  }
  void ReleaseMappings(int bound_ms) override { mapper_->ReleaseMappings(bound_ms); }

  NatState LocalInterfaceState(uint32_t address) override {
    in_addr local{};
    // Both s_addr and the parameter are in network order, so neither this address nor the external
    // one below is byte-swapped.
    local.s_addr = address;
    const auto& state = tarvik::Net::NATT::LocalInterfaceState(local);
    NatState out;
    out.external = state.external_address.s_addr;
    out.is_public = state.is_public;
    out.traversable = state.nat_t_possible;
    return out;
  }

  void AddUsbClient(std::function<void(const DeviceMap&)> callback) override {
    // Services has no call that removes this client, so what the callback captures must stay valid
    // for as long as the notifier may call it.
    tarvik::USB::Notifications::Get().AddClient([callback = std::move(callback)](const tarvik::USB::ClientMap& devices) {
      DeviceMap out;
      for (const auto& [id, device] : devices) out.emplace(id, device);
      callback(out);
    });
  }

 private:
  // This object's own port mapper: its worker ends and is joined with this object, so the
  // hub module's owner decides when the thread is gone (before the process's exit).
  const tarvik::Net::NATT::Service::Ptr mapper_ =
      tarvik::Net::NATT::Service::Create(tarvik::Net::NATT::Environment::System());
};

std::mutex g_mutex;
std::shared_ptr<Services> g_default;

}  // namespace

std::shared_ptr<Services> Services::CreateSystem() { return std::make_shared<SystemServices>(); }

std::shared_ptr<Services> DefaultServices() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Test and creation share one lock, so two simultaneous first callers get the same object.
  if (!g_default) g_default = Services::CreateSystem();
  return g_default;
}

}  // namespace kelmark::vn2::hubmodule
