#pragma once
// The update feed: one JSON object naming the newest build (version, package size, SHA-256
// of the package, release notes, download URL), whom it is for (platform and channel) and
// until when (expiry), with an Ed25519 signature over all of those. Reading a feed checks
// every field's form and bound first, then the signature against the keys this program
// trusts, then that the signed platform and channel are this build's and the expiry has
// not passed (an old or foreign feed is not replayed); a feed that passes names a package
// worth downloading, and the package is then held to the size and hash that the signature
// covered.
//
// Threads: pure functions, any thread. Nothing here does I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::update {

// A dotted version of one to four decimal parts ("1.0", "1.0.17"); compared part by part,
// missing parts reading 0 ("1.0" equals "1.0.0").
class Version {
 public:
  static std::optional<Version> Parse(std::string_view text);
  const std::string& text() const { return text_; }
  int compare(const Version& other) const;
  bool operator<(const Version& o) const { return compare(o) < 0; }
  bool operator==(const Version& o) const { return compare(o) == 0; }

 private:
  std::vector<uint32_t> parts_;
  std::string text_;
};

struct FeedEntry {
  std::string version;
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string url;     // https only
  std::string notes;   // plain text, may be empty
  std::string platform;  // the builds it is for, e.g. "linux-x86_64"
  std::string channel;   // e.g. "stable"
  int64_t expires = 0;   // seconds since 1970 (UTC); refused from then on
};

// What this program accepts: its own platform and channel, at the time now.
struct FeedExpectation {
  std::string platform;
  std::string channel;
  int64_t now = 0;  // seconds since 1970 (UTC)
};

// Bounds of what a feed may carry.
inline constexpr size_t kMaxFeedBytes = 64 * 1024;
// The longest a check waits for the whole feed: a server trickling it in byte by byte
// would otherwise hold the check (and every later one) for hours.
inline constexpr long kFeedTimeoutMs = 60 * 1000;
inline constexpr size_t kMaxNotesBytes = 16 * 1024;
inline constexpr size_t kMaxUrlBytes = 2048;
inline constexpr uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

enum class FeedError {
  None, TooLarge, NotJson, MissingField, BadField, NoKey, BadSignature, OtherPlatform, OtherChannel, Expired
};

struct FeedResult {
  std::optional<FeedEntry> entry;  // set exactly when error is None
  FeedError error = FeedError::None;
  std::string detail;  // the field at fault, for the message
};

// publicKeys: raw 32-byte Ed25519 keys; a signature by any of them is accepted.
FeedResult ReadFeed(std::string_view bytes, const std::vector<std::string>& publicKeys,
                    const FeedExpectation& expected);

// A sentence for the user or the log about why a feed was refused.
std::string FeedErrorText(const FeedResult& result);

// The exact bytes the feed's signature covers: a fixed first line, then platform, channel,
// expiry, version, size, hash and URL one per line, then the notes as they are (the only
// field that may hold line breaks, so it comes last).
std::string SignedText(const FeedEntry& entry);

// A raw Ed25519 key from its Base64 text; nullopt unless it decodes to 32 bytes.
std::optional<std::string> DecodePublicKey(const std::string& base64);

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// A feed's JSON text with its signature, made with a raw 32-byte Ed25519 private key (the
// publisher's side: tests and the local service's tools).
std::string SignFeed(const FeedEntry& entry, std::string_view privateKey);

}  // namespace platform::update
