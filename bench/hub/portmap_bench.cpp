// From a login's registration with the port mapper (the client and the interface set the
// hub hands it) to the first mapped endpoint, through the real engines against miniupnpd on
// a home gateway in network namespaces (tests/support/igd-topology.sh); against the
// gateway's own answer to a mapping request (miniupnpc's AddPortMapping and
// DeletePortMapping on the same daemon, the device found once). Needs root; without it, or
// without miniupnpd, the benchmarks say why and measure nothing.
#include <fcntl.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bench/BenchRatio.h"
#include "hubmodule/shared/common/Net/NATT.h"
#include "platform/netinfo/NetInfo.h"

namespace {

using namespace tarvik::Net;

bool Sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// The gateway with its daemon, and this process in the LAN namespace; set up once.
class Lab {
 public:
  static Lab& Get() {
    static Lab lab;
    return lab;
  }
  const std::string& failure() const { return failure_; }
  ~Lab() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    if (up_) Sh(std::string(VN_IGD_TOPOLOGY) + " down " + prefix_);
    if (!folder_.empty()) Sh("rm -rf '" + folder_ + "'");
  }

 private:
  Lab() {
    if (::geteuid() != 0) { failure_ = "needs root for network namespaces"; return; }
    if (!Sh("command -v miniupnpd")) { failure_ = "needs miniupnpd"; return; }
    prefix_ = "pb" + std::to_string(::getpid() % 100000);
    if (!(up_ = Sh(std::string(VN_IGD_TOPOLOGY) + " up " + prefix_))) { failure_ = "ip netns or nft refused"; return; }
    char tmpl[] = "/tmp/vn-igd-bench-XXXXXX";
    folder_ = ::mkdtemp(tmpl);
    if (!Sh(std::string(VN_IGD_TOPOLOGY) + " conf " + prefix_ + " " + folder_ + " 11.22.33.44")) {
      failure_ = "no daemon configuration";
      return;
    }
    const std::string conf = folder_ + "/miniupnpd.conf", gw = prefix_ + "gw";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("ip", "ip", "netns", "exec", gw.c_str(), "miniupnpd", "-d", "-f", conf.c_str(), nullptr);
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(Sh("ip netns exec " + gw + " ss -Hltn 'sport = :5555' | grep -q 5555") &&
             Sh("ip netns exec " + gw + " ss -Hlun 'sport = :5351' | grep -q 5351"))) {
      if (std::chrono::steady_clock::now() > end) { failure_ = "miniupnpd did not start"; return; }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Every thread made from here on (the mapper's, the engines') lives on the LAN.
    const int fd = ::open(("/var/run/netns/" + prefix_ + "lan").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) { failure_ = "setns refused"; return; }
    ::close(fd);
    if (!Info::ReadInterfaces(interfaces_)) failure_ = "no interfaces on the LAN";
  }

 public:
  Info::Interfaces interfaces_;

 private:
  std::string prefix_, folder_, failure_;
  bool up_ = false;
  pid_t daemon_ = -1;
};

void BM_LoginToFirstMapping(benchmark::State& state) {
  Lab& lab = Lab::Get();
  if (!lab.failure().empty()) return state.SkipWithError(lab.failure().c_str());
  uint16_t port = 47200;
  for (auto _ : state) {
    // A fresh service per login: the gateway is searched for, as after a start.
    auto service = NATT::Service::Create(NATT::Environment::System());
    std::mutex m;
    std::condition_variable cv;
    bool mapped = false;
    service->AddPortMapperClient(port, "", [&](const NATT::MappedEndpoints& e, const std::string&) {
      std::lock_guard<std::mutex> lock(m);
      mapped = mapped || !e.empty();
      cv.notify_all();
    });
    service->OnNetworkInterfacesUpdated(lab.interfaces_);
    {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return mapped; })) {
        state.SkipWithError("no mapping within 30 s");
        break;
      }
    }
    state.PauseTiming();
    service->ReleaseMappings(5000);
    service.reset();
    ++port;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoginToFirstMapping)->UseRealTime()->Iterations(5);

void BM_GatewayAnswer(benchmark::State& state) {
  Lab& lab = Lab::Get();
  if (!lab.failure().empty()) return state.SkipWithError(lab.failure().c_str());
  int error = 0;
  UPNPDev* devices = upnpDiscover(2000, nullptr, nullptr, 0, 0, 2, &error);
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  if (!devices || UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan) != 1) {
    if (devices) freeUPNPDevlist(devices);
    return state.SkipWithError("miniupnpc found no gateway");
  }
  for (auto _ : state) {
    UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, "47300", "47300", lan, "bench", "TCP", nullptr,
                        "3600");
    UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, "47300", "TCP", nullptr);
  }
  FreeUPNPUrls(&urls);
  freeUPNPDevlist(devices);
}
BENCHMARK(BM_GatewayAnswer)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return vn::bench::RunWithRatios(argc, argv, {{"BM_LoginToFirstMapping/iterations:5/real_time", "BM_GatewayAnswer/min_time:1.000/real_time"}});
}
