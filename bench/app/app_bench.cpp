// A history of 1,000 chat records into a chat timeline (parse, rows, day separators)
// against a bare jsoncpp parse of the same text: what the timeline adds on top of parsing.
#include <json/reader.h>

#include <memory>
#include <sstream>
#include <string>

#include "app/Localizer.h"
#include "app/VNChat.h"
#include "bench/BenchRatio.h"
#include "hubmodule/hub/JsonText.h"

namespace {

// The text is built on the first call and kept, so both benchmarks parse the very same bytes.
const std::string& History() {
  static const std::string text = [] {
    std::string s = "[";
    for (int i = 0; i < 1000; ++i) {
      if (i) s += ",";
      // Records lie 600 seconds apart, 144 to a day, so the 1,000 span nearly seven days and the
      // timeline has day changes to handle.
      std::string id = std::to_string(i), ts = std::to_string(1700000000 + i * 600);
      // Ids 9, 19, 29 and so on, 100 in all, carry a msg that is itself JSON text with escaped
      // quotes. The other 900 are plain messages, 500 by author 3 and 400 by author 5.
      if (i % 10 == 9)
        s += R"({"msg_id":")" + id + R"(","author":"5","ts":)" + ts +
             R"(,"kind":"ra_granted","msg":"{\"nid\":\"7\",\"req\":\"3\"}"})";
      else
        s += R"({"msg_id":")" + id + R"(","author":")" + (i % 2 ? "5" : "3") + R"(","client":"5","ts":)" + ts +
             R"(,"kind":"msg","msg":"Message number )" + id + R"( with a link www.example.com/page","nid":"7"})";
    }
    return s + "]";
  }();
  return text;
}

void BM_HistoryIntoTimeline(benchmark::State& state) {
  Localizer::setPreferredLanguages({"en"});
  VNChat chat;
  for (auto _ : state) {
    Json::Value value;
    kelmark::vn2::hubmodule::json::Parse(History(), value);
    // The chat is reused, so it is emptied before each history is set; otherwise later iterations
    // would start from a filled timeline.
    chat.clearMessages();
    chat.setHistory(value);
    benchmark::DoNotOptimize(chat.timeline().size());
  }
}
BENCHMARK(BM_HistoryIntoTimeline)->Unit(benchmark::kMillisecond);

void BM_JsoncppParse(benchmark::State& state) {
  Json::CharReaderBuilder builder;
  // The reader is made once, outside the timed loop, so its construction does not count towards
  // the baseline.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    Json::Value value;
    std::string errors;
    const std::string& t = History();
    reader->parse(t.data(), t.data() + t.size(), &value, &errors);
    benchmark::DoNotOptimize(value.size());
  }
}
BENCHMARK(BM_JsoncppParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vn::bench::RunWithRatios(argc, argv, {{"BM_HistoryIntoTimeline", "BM_JsoncppParse"}});
}
