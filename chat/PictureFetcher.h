#pragma once
// Downloads users' avatars and company logos: one worker thread, one queue in which the
// latest request of a user replaces an earlier one that has not started. The URLs come from
// the chat server, so each one and each redirect (followed here, at most 5) passes
// PicturePolicy first: its host is resolved here, every address checked, and the
// connection held to the addresses checked (a second lookup cannot move it). Pictures are
// verified against the system's CA store plus the CA file of the setting "tls_ca_file",
// fetched without a proxy, within connect and total time-outs and a byte cap (the transfer
// ends once the body passes it); anything else gives an empty picture. The bytes are handed
// on as they are (decoding is the receiver's task).
//
// Threads: Fetch from any thread; the callback runs on the worker thread. Ownership: the
// fetcher owns its thread; destroying it stops the transfer in progress and joins it.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kelmark::vn2::chat {

class PictureFetcher {
 public:
  // A URL longer than this is not fetched.
  static constexpr size_t kMaxUrlBytes = 4096;
  struct Options {
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
    size_t maxBytes = 2 * 1024 * 1024;
    long maxRedirects = 5;
    std::string extraCaFile;  // besides the system's store; "" reads the setting "tls_ca_file"
    // The chat server (host, port); "" reads the settings (ConfiguredChatServer).
    std::string serverHost;
    std::string serverPort;
  };
  // user id, avatar bytes, logo bytes (empty when there is no picture)
  using Done = std::function<void(const std::string&, const std::string&, const std::string&)>;

  static std::unique_ptr<PictureFetcher> Create(Options options, Done done);
  virtual ~PictureFetcher() = default;

  virtual void Fetch(const std::string& userId, const std::string& avatarUrl, const std::string& logoUrl) = 0;
  // Waits until nothing is queued or running (tests); false after timeoutMs.
  virtual bool WaitIdle(int timeoutMs) = 0;

  // One download on the calling thread ("" on any failure); exposed for tests.
  static std::string Download(const std::string& url, const Options& options);
};

}  // namespace kelmark::vn2::chat
