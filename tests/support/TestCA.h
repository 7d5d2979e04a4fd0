#pragma once
// A small certificate authority for tests, made in memory: a root, an intermediate under it
// and leaves under the intermediate (P-256 keys, SHA-256). Leaves carry their host name as
// common name and DNS subject-alternative name. Texts are PEM.
#include <ctime>
#include <string>

namespace vn::test {

struct Issued {
  std::string cert;
  std::string key;
};

class TestCA {
 public:
  TestCA();
  const Issued& Root() const { return root_; }
  const Issued& Intermediate() const { return intermediate_; }
  // A leaf for host, valid from now + fromSeconds to now + toSeconds.
  Issued Leaf(const std::string& host, long fromSeconds = -3600, long toSeconds = 86400) const;
  // Leaf certificate, intermediate and root, then the leaf's key: an identity text.
  std::string Identity(const Issued& leaf) const;
  // A self-signed certificate for host, under no authority.
  static Issued SelfSigned(const std::string& host);
  // A self-signed certificate whose dates are the given ASN.1 texts ("YYMMDDHHMMSSZ" for a
  // UTC time, "YYYYMMDDHHMMSSZ" for a generalized time).
  static std::string WithDates(const std::string& notBefore, const std::string& notAfter);

 private:
  Issued root_;
  Issued intermediate_;
};

}  // namespace vn::test
