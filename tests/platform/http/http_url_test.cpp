#include "platform/http/http_url.hpp"
#include "support/expect_refusal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zolmar::platform::http {
namespace {

TEST(ParseHttpUrl, GivesWhatARequestNeedsOrNamesWhatIsWrong) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    int port;
    std::string host_header;
    std::string target;
    std::string error;  // part of the message when the URL is refused
  };
  const std::vector<Case> cases = {
      {"https://api.example/api/transaction/init", true, "api.example", 443, "api.example",
       "/api/transaction/init", ""},
      {"http://127.0.0.1:8080/a?b=c#frag", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/a?b=c",
       ""},
      {"HTTPS://api.example:443", true, "api.example", 443, "api.example", "/", ""},
      {"http://api.example:443/x", false, "api.example", 443, "api.example:443", "/x", ""},
      {"https://[::1]:8443/x", true, "::1", 8443, "[::1]:8443", "/x", ""},
      {"https://[::1]/x", true, "::1", 443, "[::1]", "/x", ""},
      {"http://api.example?q=1", false, "api.example", 80, "api.example", "/?q=1", ""},
      {"ftp://api.example/x", false, "", 0, "", "", "scheme"},
      {"api.example/x", false, "", 0, "", "", "no scheme"},
      {"https://user:s3cret@api.example/x", false, "", 0, "", "", "user information"},
      {"https:///x", false, "", 0, "", "", "no host"},
      {"https://api.example:99999/x", false, "", 0, "", "", "invalid port"},
      {"https://api.example/a b", false, "", 0, "", "", "white space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (!c.error.empty()) {
      zolmar::testing::expect_refusal([&] { parse_http_url(c.url); }, c.error);
      continue;
    }
    const HttpUrl url = parse_http_url(c.url);
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.host_header, c.host_header);
    EXPECT_EQ(url.target, c.target);
  }
}

}  // namespace
}  // namespace zolmar::platform::http
