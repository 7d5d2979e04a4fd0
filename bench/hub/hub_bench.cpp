// Processing a directory update of 200 nodes ("hs_info") against a bare jsoncpp parse of
// the same text: what the protocol and the node directory add on top of parsing.
#include <json/reader.h>

#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "tests/support/HubFakes.h"

using namespace kelmark::vn2::hubmodule;

namespace {

// Node ids count up from 1000, so none equals the own id "1" that Setup gives.
std::string HsInfo(int nodes) {
  std::string s = R"({"_":"hs_info","info":{"nodes":{)";
  for (int i = 0; i < nodes; ++i) {
    if (i) s += ",";
    const std::string n = std::to_string(1000 + i);
    s += "\"" + n + R"(":{"st":"onl","udp":1,"func":["quic","root","Linux"],"addr":{"10.1.)" +
         std::to_string(i / 250) + "." + std::to_string(i % 250) +
         R"(:5000":{"gate":"10.1.0.1","gmac":"00-11-22-33-44-55"}},"direct":{"1":false},"quic":{"1":false}})";
  }
  return s + "}}}";
}

// Built on first use and kept, so both benchmarks read the same bytes.
const std::string& Text() {
  static const std::string text = HsInfo(200);
  return text;
}

void Setup() {
  // The static's initializer runs once, however often the benchmark function is called.
  static bool done = [] {
    static kelmark::vn2::hubmodule::HubModule module;  // the benchmark's, ended at exit
    vn::test::UseHubWithoutConnection(module, {}, {});
    Nodes::instance().set_own_node_id("1");
    return true;
  }();
  (void)done;
}

void BM_ProcessHsInfo(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    Protocol::instance().process(Text());
    // Timed too, so directory work still pending counts in this iteration.
    Nodes::instance().wait_idle();
  }
}
BENCHMARK(BM_ProcessHsInfo)->UseRealTime()->MinTime(1.0);

void BM_JsonParse(benchmark::State& state) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    // A fresh value each time; building and freeing its tree is part of the measured cost.
    Json::Value v;
    std::string errors;
    benchmark::DoNotOptimize(reader->parse(Text().data(), Text().data() + Text().size(), &v, &errors));
  }
}
BENCHMARK(BM_JsonParse)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // The suffixes repeat the MinTime and UseRealTime settings above; change them together.
  return vn::bench::RunWithRatios(argc, argv,
                                  {{"BM_ProcessHsInfo/min_time:1.000/real_time", "BM_JsonParse/min_time:1.000/real_time"}});
}
