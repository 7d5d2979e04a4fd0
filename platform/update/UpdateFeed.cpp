/*
 * Turns the bytes of a signed JSON update feed into a checked FeedEntry, or into a FeedError with
 * the field or value at fault. ReadFeed parses the text, holds each field to its form, rebuilds
 * the signed bytes with SignedText, verifies them against the given keys and only then looks at
 * platform, channel and expiry. SignFeed signs the same bytes, so the layout in SignedText binds
 * both sides. No state is kept between calls.
 */
#include "platform/update/UpdateFeed.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>

#include "hubmodule/shared/common/Core/Tools_core.h"

namespace platform::update {
namespace {

// As the first line of the signed bytes it ties a signature to this layout: changing it, or the
// order in SignedText, makes every earlier signature fail.
constexpr std::string_view kSignedHeader = "veltrane-update-feed-v2\n";
// Four parts of nine digits and three dots make 39 bytes, so this bound cuts off no version that
// Parse would otherwise take.
constexpr size_t kMaxVersionBytes = 40;
constexpr size_t kMaxNameBytes = 64;

// A platform or channel name: lower-case letters, digits, "-", "_" and ".".
bool IsName(const std::string& s) {
  return !s.empty() && s.size() <= kMaxNameBytes && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
         });
}

// Upper-case digits are refused, so one hash has one spelling in the signed text.
bool IsHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An https URL of printable characters without blanks; its host is not empty.
bool IsHttpsUrl(const std::string& s) {
  constexpr std::string_view scheme = "https://";
  if (s.size() > kMaxUrlBytes || s.compare(0, scheme.size(), scheme) != 0) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; })) return false;
  const size_t hostEnd = s.find_first_of("/?#", scheme.size());
  return (hostEnd == std::string::npos ? s.size() : hostEnd) > scheme.size();
}

std::optional<std::string> Base64Bytes(const std::string& text, size_t expected) {
  std::vector<uint8_t> raw;
  // The length is tested first, so oversized text is never decoded: at most 128 characters for a
  // 32-byte key, 256 for a 64-byte signature.
  if (text.size() > 4 * expected || !tarvik::Core::Base64Decode(text, raw) || raw.size() != expected)
    return std::nullopt;
  return std::string(raw.begin(), raw.end());
}

FeedResult Fail(FeedError e, std::string detail = {}) {
  FeedResult r;
  r.error = e;
  r.detail = std::move(detail);
  return r;
}

}  // namespace

std::optional<Version> Version::Parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
  Version v;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Nine digits reach at most 999999999, which fits uint32_t, so from_chars cannot overflow. The
    // empty part refuses "1..2" and "1.", and a fifth part is refused because four are already
    // stored.
    if (part.empty() || part.size() > 9 || v.parts_.size() == 4) return std::nullopt;
    uint32_t value = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is not a digit, so "1.0b" fails here because
    // r.ptr falls short of the part's end.
    if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
    v.parts_.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The text is kept as written while comparison uses the numbers: "1.00" equals "1.0" though
  // their text() differs.
  v.text_ = std::string(text);
  return v;
}

int Version::compare(const Version& other) const {
  const size_t n = std::max(parts_.size(), other.parts_.size());
  // The shorter version is padded with zeros: "1.0" against "1.0.17" ties on 1 and 0, then 0 < 17
  // gives -1. Numbers are compared, not text, so 1.10 comes after 1.9.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = i < parts_.size() ? parts_[i] : 0;
    const uint32_t b = i < other.parts_.size() ? other.parts_[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// Line breaks separate the fields without escaping, which is unambiguous only while no field
// before the notes holds one; ReadFeed checks those forms before calling this. A field added to
// FeedEntry is covered by the signature only if it is added here too.
std::string SignedText(const FeedEntry& e) {
  std::string out(kSignedHeader);
  out += e.platform + "\n" + e.channel + "\n" + std::to_string(e.expires) + "\n";
  out += e.version + "\n" + std::to_string(e.size) + "\n" + e.sha256 + "\n" + e.url + "\n" + e.notes;
  return out;
}

std::optional<std::string> DecodePublicKey(const std::string& base64) { return Base64Bytes(base64, 32); }

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call. Only a result of 1 counts, since OpenSSL reports failure with 0 or negative values.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // EVP_MD_CTX_free accepts null, so a failed context allocation needs no branch of its own.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

FeedResult ReadFeed(std::string_view bytes, const std::vector<std::string>& publicKeys,
                    const FeedExpectation& expected) {
  if (bytes.size() > kMaxFeedBytes) return Fail(FeedError::TooLarge);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 16;
  // With a repeated name, which value counts would depend on the parser, so the whole text is
  // refused.
  builder["rejectDupKeys"] = true;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // The reader throws when nesting passes its stack limit: that is not JSON we take either.
  bool parsed = false;
  try {
    parsed = reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !root.isObject()) return Fail(FeedError::NotJson);

  // Fetches one required string. An absent member and an explicit null both give MissingField,
  // another type gives BadField. An empty return means success, so the loop below stops at the
  // first result it gets.
  auto text = [&](const char* name, std::string& out) -> std::optional<FeedResult> {
    const Json::Value& v = root[name];
    if (v.isNull()) return Fail(FeedError::MissingField, name);
    if (!v.isString()) return Fail(FeedError::BadField, name);
    out = v.asString();
    return std::nullopt;
  };
  FeedEntry e;
  std::string signature;
  for (auto [name, out] : {std::pair<const char*, std::string*>{"version", &e.version}, {"sha256", &e.sha256},
                           {"url", &e.url}, {"platform", &e.platform}, {"channel", &e.channel},
                           {"signature", &signature}})
    if (auto failed = text(name, *out)) return *failed;
  const Json::Value& notes = root["notes"];
  if (!notes.isNull()) {
    if (!notes.isString()) return Fail(FeedError::BadField, "notes");
    e.notes = notes.asString();
  }
  const Json::Value& size = root["size"];
  if (size.isNull()) return Fail(FeedError::MissingField, "size");
  if (!size.isUInt64() || !size.isIntegral()) return Fail(FeedError::BadField, "size");
  e.size = size.asUInt64();
  const Json::Value& expires = root["expires"];
  if (expires.isNull()) return Fail(FeedError::MissingField, "expires");
  if (!expires.isInt64() || !expires.isIntegral() || expires.asInt64() <= 0) return Fail(FeedError::BadField, "expires");
  e.expires = expires.asInt64();

  // The forms are checked before the signature because SignedText relies on them: a line break
  // inside a platform name, for one, would shift the lines that are signed.
  if (!Version::Parse(e.version)) return Fail(FeedError::BadField, "version");
  if (e.size == 0 || e.size > kMaxPackageBytes) return Fail(FeedError::BadField, "size");
  if (!IsHex64(e.sha256)) return Fail(FeedError::BadField, "sha256");
  if (!IsHttpsUrl(e.url)) return Fail(FeedError::BadField, "url");
  if (e.notes.size() > kMaxNotesBytes) return Fail(FeedError::BadField, "notes");
  if (!IsName(e.platform)) return Fail(FeedError::BadField, "platform");
  if (!IsName(e.channel)) return Fail(FeedError::BadField, "channel");
  const auto sig = Base64Bytes(signature, 64);
  if (!sig) return Fail(FeedError::BadField, "signature");

  if (publicKeys.empty()) return Fail(FeedError::NoKey);
  const std::string message = SignedText(e);
  // One matching key is enough, so an old and a new key can be accepted side by side while keys
  // are changed.
  if (std::none_of(publicKeys.begin(), publicKeys.end(),
                   [&](const std::string& key) { return VerifyEd25519(key, message, *sig); }))
    return Fail(FeedError::BadSignature);
  // Signed, but for whom and until when: a feed of another build or an old one is refused.
  if (e.platform != expected.platform) return Fail(FeedError::OtherPlatform, e.platform);
  if (e.channel != expected.channel) return Fail(FeedError::OtherChannel, e.channel);
  // The expiry second itself is already too late: expires 1000 is refused when now is 1000 and
  // accepted when now is 999.
  if (e.expires <= expected.now) return Fail(FeedError::Expired);
  FeedResult r;
  r.entry = std::move(e);
  return r;
}

std::string FeedErrorText(const FeedResult& r) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when one is added.
  switch (r.error) {
    case FeedError::None: return "the update feed is valid";
    case FeedError::TooLarge: return "the update feed is larger than an update feed can be";
    case FeedError::NotJson: return "the update feed is not a JSON object";
    case FeedError::MissingField: return "the update feed has no \"" + r.detail + "\"";
    case FeedError::BadField: return "the update feed's \"" + r.detail + "\" is not valid";
    case FeedError::NoKey: return "no key to check the update feed's signature with";
    case FeedError::BadSignature: return "the update feed's signature is wrong";
    case FeedError::OtherPlatform: return "the update feed is for another platform (" + r.detail + ")";
    case FeedError::OtherChannel: return "the update feed is for another channel (" + r.detail + ")";
    case FeedError::Expired: return "the update feed has expired";
  }
  return "the update feed was refused";
}

std::string SignFeed(const FeedEntry& e, std::string_view privateKey) {
  std::string sigText;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(privateKey.data()),
                                               privateKey.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string message = SignedText(e);
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  // A private key of the wrong length gives a null key, and a failed step leaves sigText empty.
  // The JSON is returned all the same, and ReadFeed refuses it with BadField for "signature".
  if (key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1)
    tarvik::Core::Base64Encode(sig, sigText);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  Json::Value root(Json::objectValue);
  root["version"] = e.version;
  root["size"] = Json::UInt64(e.size);
  root["sha256"] = e.sha256;
  root["url"] = e.url;
  root["notes"] = e.notes;
  root["platform"] = e.platform;
  root["channel"] = e.channel;
  root["expires"] = Json::Int64(e.expires);
  root["signature"] = sigText;
  Json::StreamWriterBuilder w;
  w["indentation"] = "  ";
  return Json::writeString(w, root);
}

}  // namespace platform::update
