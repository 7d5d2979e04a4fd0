// The host side of the end-to-end tests, in a process of its own: RDCServer on the X
// display of $DISPLAY, with its viewers on loopback TLS transports. Driven line by line on
// the standard input; each command is answered with one line on the standard output.
//   launch <encoding> <quality> <fps>   RDCServer::Launch
//   accept                              takes one viewer: "ok <viewer node id>" or "fail"
//   clip-set <text>                     another program puts text on the host's clipboard
//   clip-files <path>[\t<path>...]      another program puts these files (or folders) on the
//                                       host's clipboard
//   clip-get                            "text <what the host's clipboard holds>"
//   root                                "root <folder of the files the last viewer pushed>"
//   quit                                RDCServer::Stop, then exit once its readers are done
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/pasteboard/MemoryPasteboard.h"
#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/host/RDCServer.h"
#include "tests/support/LoopbackTls.h"

int main() {
  tarvik::Core::Logging::SetLevel(3, 0);
  tarvik::Core::Logging::AddWriter(tarvik::Core::Logging::StderrWriter(), 0);
  auto board = std::make_shared<platform::pasteboard::MemoryPasteboard>();
  auto server = RDCServer::Create([board] {
    SL::Clipboard_Lite::ClipboardOptions o;
    o.pasteboard = board;
    o.pollMs = 10;
    return SL::Clipboard_Lite::CreateClipboard(o);
  });
  server->SetInputGate([](const std::string&) { return true; });
  uint16_t port = 0;
  int listener = vn::e2e::ListenLoopback(port);
  if (listener < 0) return 1;
  std::printf("port %u\n", unsigned(port));
  std::fflush(stdout);

  uint32_t lastViewer = 0;  // serial number of the connection accepted last
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string cmd = line.substr(0, line.find(' '));
    const std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : std::string();
    std::string reply = "ok";
    if (cmd == "launch") {
      int encoding = 0, quality = 0, fps = 0;
      std::sscanf(arg.c_str(), "%d %d %d", &encoding, &quality, &fps);
      server->Launch(kelmark::rdc::protocol::EncodingType(encoding), quality, false, fps);
    } else if (cmd == "accept") {
      uint64_t peer = 0;
      auto transport = vn::e2e::AcceptTls(listener, "1001", &peer);
      if (transport) {
        auto connection = server->AttachConnection([] { std::fprintf(stderr, "e2e host: viewer gone\n"); });
        server->StartConnection(connection, transport, 10);
        lastViewer = connection->GetSerialNumber();
        reply = "ok " + std::to_string(peer);
      } else {
        reply = "fail";
      }
    } else if (cmd == "clip-set") {
      platform::pasteboard::Contents c;
      c.hasText = true;
      c.text = arg;
      board->WriteForeign(c);
    } else if (cmd == "clip-files") {
      platform::pasteboard::Contents c;
      c.hasFiles = true;
      for (size_t at = 0; at <= arg.size();) {
        const size_t tab = std::min(arg.find('\t', at), arg.size());
        if (tab > at) c.files.push_back(arg.substr(at, tab - at));
        at = tab + 1;
      }
      board->WriteForeign(c);
    } else if (cmd == "clip-get") {
      reply = "text " + board->Peek().text;
    } else if (cmd == "root") {
      reply = "root " + RDCServer::PushedFilesFolder(lastViewer);
    } else if (cmd == "quit") {
      server->Stop();  // returns once the readers of its connections have ended
      std::printf("bye\n");
      std::fflush(stdout);
      break;
    } else {
      reply = "unknown";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  return 0;
}
