// Customer links of quick connect: the short form and the launch link for a link of the
// service, lookalike and unanchored links refused, a token with "&" arriving whole.
#include "app/views/QuickConnectLink.h"

#include <gtest/gtest.h>

#include "app/LaunchUrl.h"

namespace {

TEST(QuickConnectLinkTest, AcceptsTheServiceAndItsSubdomainsOnly) {
  struct Case {
    const char* link;
    const char* shortForm;  // nullptr: refused
  } cases[] = {
      {"https://my.veltrane.net/builds/?token=abc123", "my.veltrane.net/abc123"},
      {"https://veltrane.net/builds/?token=t", "veltrane.net/t"},
      {"https://A.B.Veltrane.NET:8443/builds/?token=t", "A.B.Veltrane.NET:8443/t"},
      {"https://my-veltrane.net/builds/?token=t", nullptr},
      {"https://myXveltrane.net/builds/?token=t", nullptr},
      {"https://veltraneXnet/builds/?token=t", nullptr},
      {"https://evil.example/my.veltrane.net/builds/?token=t", nullptr},
      {"https://evil.example/?x=https://my.veltrane.net/builds/?token=t", nullptr},
      {"xhttps://my.veltrane.net/builds/?token=t", nullptr},
      {"http://my.veltrane.net/builds/?token=t", nullptr},
      {"https://my.veltrane.net.evil.example/builds/?token=t", nullptr},
      {"https://user@my.veltrane.net/builds/?token=t", nullptr},
      {"https://my.veltrane.net:0/builds/?token=t", nullptr},
      {"https://my.veltrane.net:/builds/?token=t", nullptr},
      {"https://my.veltrane.net/builds/?token=", nullptr},
      {"https://my.veltrane.net/builds/?token=a&client_id=9", nullptr},
      {"https://my.veltrane.net/builds/?token=a#x", nullptr},
      {"https://my.veltrane.net/builds/?token=a b", nullptr},
      {"https://my.veltrane.net/other/builds/?token=t", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto link = QuickConnectParseLink(c.link, "veltrane.net");
    // A mismatch ends the test here, so the comparison below runs only when shortForm is not null.
    ASSERT_EQ(link.has_value(), c.shortForm != nullptr);
    if (link) {
      EXPECT_EQ(link->shortForm, c.shortForm);
    }
  }
  // An empty service host must refuse even a well-formed link; a plain suffix match would accept
  // every host, since every string ends in "".
  EXPECT_FALSE(QuickConnectParseLink("https://my.veltrane.net/builds/?token=t", ""));
}

TEST(QuickConnectLinkTest, LaunchLinkCarriesTheTokenWhole) {
  const auto link = QuickConnectParseLink("https://my.veltrane.net/builds/?token=abc", "veltrane.net");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->server, "my.veltrane.net");
  // The launch link takes only the server from the customer's link. The token is the one the
  // caller passes, op-1, and not the link's abc.
  EXPECT_EQ(QuickConnectLaunchUrl(link->server, "op-1", 7, 0),
            "veltrane://server=my.veltrane.net&token=op-1&client_id=7&request_id=0&quick=1");
  // These tokens hold characters with a meaning of their own in a URL. Left unescaped,
  // "a&client_id=9" would be cut to "a" and bring in a second client_id beside the real 7.
  for (const std::string token : {"a&client_id=9", "x#y", "50%+ ?=", "é"}) {
    SCOPED_TRACE(token);
    const auto query = vn::app::LaunchQuery(QuickConnectLaunchUrl("my.veltrane.net", token, 7, 0));
    ASSERT_TRUE(query);
    const auto params = vn::app::LaunchParams::FromQuery(*query);
    EXPECT_EQ(params.token, token);
    EXPECT_EQ(params.clientId, "7");
    EXPECT_EQ(params.requestId, "0");
    EXPECT_EQ(params.server, "my.veltrane.net");
    EXPECT_TRUE(params.quickMode());
  }
}

}  // namespace
