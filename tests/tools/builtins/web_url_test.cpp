// Search result URLs in their WHATWG serialisation: what libcurl's parser
// leaves as written is normalised here, and only http and https pass.
#include <gtest/gtest.h>

#include "tools/builtins/web_url.hpp"

namespace {

using orvane::tools::builtins::normalize_web_url;

TEST(WebUrlTest, HttpUrlsComeOutInTheirStandardForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://example.com/", "https://example.com/"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:443", "https://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"https://example.com/a/../b/./c", "https://example.com/b/c"},
      {"https://example.com/a b?q=1 2#f g", "https://example.com/a%20b?q=1%202#f%20g"},
      {"https://example.com/<x>{y}`?k='v'\"", "https://example.com/%3Cx%3E%7By%7D%60?k=%27v%27%22"},
      {"https://example.com/%7e%2F?a=%41", "https://example.com/%7e%2F?a=%41"},
      {"https://example.com/路径?查=询#片段", "https://example.com/%E8%B7%AF%E5%BE%84?%E6%9F%A5=%E8%AF%A2#%E7%89%87%E6%AE%B5"},
      {"https://例子.测试/", "https://xn--fsqu00a.xn--0zwm56d/"},
      {"https://User:Pass@Example.com/p", "https://User:Pass@example.com/p"},
      {"http://127.0.0.1:8080/p?x={1}", "http://127.0.0.1:8080/p?x={1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_web_url(c.in).value_or("<refused>"), c.out) << c.in;
}

TEST(WebUrlTest, OnlyAbsoluteHttpAndHttpsUrlsPass) {
  for (const char* url : {"javascript:alert(1)", "ftp://example.com/f", "file:///etc/passwd", "mailto:a@b.co",
                          "//example.com/x", "/relative", "not a url", "http://", "", "https://exa mple.com/"})
    EXPECT_FALSE(normalize_web_url(url)) << url;
}

}  // namespace
