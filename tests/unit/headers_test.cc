// Where header rules go: directly in front of every proxy Caddy can reach
// for the site.
#include "headers.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// Runs addHeaderRule on a site found in a freshly built config tree and compares the whole tree
// afterwards. The edit goes through the found site into the tree it came from, so the tree is what
// gets checked. A successful edit must give exactly the expected routes, and a refused one must
// give the expected error and leave the config as it was.
TEST(SiteEdits, HeadersGoInFrontOfEveryReachableProxy) {
  const std::string h1 =
      R"({"handler":"headers","request":{"set":{"x-one":["1"]}}})";
  struct Case {
    // The outcome of the edit decides how want is read, so a refusal where routes were expected
    // fails on the comparison of the error text.
    const char* name;
    std::string routes, want;  // want: the routes after, or the error
  };
  auto rp = [](const std::string& dial) {
    return R"({"handler":"reverse_proxy","upstreams":[{"dial":")" + dial +
           R"("}]})";
  };
  auto site = [](const std::string& inner) {
    return R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":)" +
           inner + "}]}]";
  };
  // In the second case the proxy with handle_response passes requests on to the handler after it,
  // so h1 lands between the two, not before both. In the third, static_response has no matcher and
  // answers every request, which leaves "late" unreachable.
  const std::vector<Case> cases = {
      {"the canonical site", site(R"([{"handle":[)" + rp("a") + "]}]"),
       site(R"([{"handle":[)" + h1 + "," + rp("a") + "]}]")},
      {"every proxy of the site, a gate left alone",
       site(
           R"([{"match":[{"path":["/api/*"]}],"handle":[)" + rp("api") +
           R"(]},{"handle":[{"handler":"reverse_proxy","handle_response":[{"routes":[{"handle":[{"handler":"headers"}]}]}],"upstreams":[{"dial":"auth"}]},)" +
           rp("a") + "]}]"),
       site(
           R"([{"match":[{"path":["/api/*"]}],"handle":[)" + h1 + "," +
           rp("api") +
           R"(]},{"handle":[{"handler":"reverse_proxy","handle_response":[{"routes":[{"handle":[{"handler":"headers"}]}]}],"upstreams":[{"dial":"auth"}]},)" +
           h1 + "," + rp("a") + "]}]")},
      {"a proxy no request reaches stays as it is",
       site(R"([{"handle":[{"handler":"static_response"}]},{"handle":[)" +
            rp("late") + "]}]"),
       "no reverse proxy found for: d.test"},
      {"files only",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"file_server"}]}])",
       "no reverse proxy found for: d.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value tree = configTree(c.routes);
    std::optional<Site> s = findSite(tree, "d.test");
    ASSERT_TRUE(s);
    Status done = addHeaderRule(*s, "x-one", "1", "request");
    if (!done.ok()) {
      EXPECT_EQ(done.error(), c.want);
      // A refusal must not leave a half-made edit behind.
      EXPECT_EQ(C(tree), C(configTree(c.routes)));
      continue;
    }
    EXPECT_EQ(C(tree), C(configTree(c.want)));
  }
}

}  // namespace
}  // namespace routelark
