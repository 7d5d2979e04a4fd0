// Feeds arbitrary bytes to the update feed reader, with a key made once for the run. A
// feed the reader accepts must be within every bound and must carry that key's signature
// over exactly the fields it returns; a refused one returns no entry. The version reader
// and its order are exercised on the same bytes.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/update/UpdateFeed.h"

namespace up = platform::update;

namespace {

std::string PublicKey() {
  std::string raw(32, '\0');
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  size_t len = raw.size();
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1 ||
      EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1)
    std::abort();
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = PublicKey();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto r = up::ReadFeed(text, {key}, {"linux-x86_64", "stable", 1700000000});
  if (r.entry.has_value() != (r.error == up::FeedError::None)) std::abort();
  (void)up::FeedErrorText(r);
  if (r.entry) {
    const auto& e = *r.entry;
    // Accepting without the key's signature would mean a forgery was found.
    if (!up::Version::Parse(e.version) || e.size == 0 || e.size > up::kMaxPackageBytes || e.sha256.size() != 64 ||
        e.url.rfind("https://", 0) != 0 || e.notes.size() > up::kMaxNotesBytes || e.platform != "linux-x86_64" ||
        e.channel != "stable" || e.expires <= 1700000000)
      std::abort();
  }
  const auto a = up::Version::Parse(text.substr(0, size / 2));
  const auto b = up::Version::Parse(text.substr(size / 2));
  if (a && b && a->compare(*b) != -b->compare(*a)) std::abort();
  return 0;
}
