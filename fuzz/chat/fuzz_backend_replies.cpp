// The quick-connect backend client's reply handling: a run of replies (one per input
// line: event name, a tab, the JSON object) fed through the request chain, with the
// request built after each step.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/BackendChain.h"
#include "deps/socketio/sio_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kelmark::vn2::chat::BackendState state;
  int32_t stored = 0;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string event(line.substr(0, tab));
    auto reply = sio::parse_json(line.substr(tab + 1));
    const auto step = kelmark::vn2::chat::BackendApplyReply(state, event, reply, stored++);
    if (!step.send.empty()) (void)sio::write_json(kelmark::vn2::chat::BackendRequest(state, step.send));
    if (step.status == 0 && step.code.empty() && kelmark::vn2::chat::BackendResultCode(reply).empty()) __builtin_trap();
  }
  return 0;
}
