#pragma once
// HTTPS requests of the updater: the feed (into memory, with a byte cap) and the package
// (into a file, held to the size the signed feed states). Only https, also after a
// redirect (at most 5); the server is verified against the system's CA store plus the CA
// file of the setting "tls_ca_file"; no proxy of the environment is used.
//
// Threads: blocking calls, on a worker thread of the caller's; progress runs on that
// thread. cancel may be set from any thread and ends the transfer at its next block.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace platform::update {

struct FetchOptions {
  long connectTimeoutMs = 15000;
  long lowSpeedSeconds = 60;  // a transfer slower than 1 byte/s for this long fails
  long totalTimeoutMs = 0;    // the whole transfer, however it trickles; 0: no bound
  std::string caFile;         // besides the system's store; "" reads "tls_ca_file"
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(uint64_t done, uint64_t total)> progress;
};

struct FetchResult {
  bool ok = false;
  bool cancelled = false;
  std::string body;   // FetchBytes only
  std::string error;  // a sentence for the user or the log
  long httpStatus = 0;  // the server's answer, when it gave one (404: nothing at the URL)
};

// The body of a 200 answer, at most maxBytes (more fails).
FetchResult FetchBytes(const std::string& url, size_t maxBytes, const FetchOptions& options);

// Writes the body into file (created or truncated, mode 0600); it must be exactly
// expectedSize bytes. On any failure the file is removed.
FetchResult DownloadToFile(const std::string& url, const std::filesystem::path& file, uint64_t expectedSize,
                           const FetchOptions& options);

}  // namespace platform::update
