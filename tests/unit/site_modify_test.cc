// Which proxy update_upstream re-points, and what remove_site takes out.
#include "site_modify.h"

#include <gtest/gtest.h>

#include "routes_handler.h"
#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// `dial` is pasted in unescaped, so it must hold no quote or backslash. The result is one handler
// object, which callers wrap in "handle":[...].
std::string proxy(const std::string& dial) {
  return R"({"handler":"reverse_proxy","upstreams":[{"dial":")" + dial +
         R"("}]})";
}

// A site route of d.test whose subroute holds `routes`.
std::string siteOf(const std::string& routes) {
  // `routes` has to be a complete JSON array, brackets included, because it lands directly after
  // the colon.
  return R"({"handle":[{"handler":"subroute","routes":)" + routes +
         R"(}],"match":[{"host":["d.test"]}],"terminal":true})";
}

// Success is judged by the dials describeSite reports for the whole site, so a wrongly changed
// neighbour fails a case just as a missed edit does.
TEST(SiteEdits, UpdateUpstreamChangesTheProxyServingTheRoot) {
  struct Case {
    const char* name;
    std::string routes;  // the site's subroute routes
    std::string want;    // the dials afterwards, or the error's start
  };
  const std::string ws =
      R"({"match":[{"header":{"Connection":["*Upgrade*"]}}],"handle":[)" +
      proxy("ws:1") + "]}";
  const std::string api =
      R"({"match":[{"path":["/api/*"]}],"handle":[)" + proxy("api:1") + "]}";
  const std::string files =
      R"({"handle":[{"handler":"vars","root":"/srv"},{"handler":"file_server"}]})";
  // A proxy that does not serve / is changed when it is the site's sole proxy, as in the third
  // case. With two such proxies the choice would be a guess, so an error giving the count is
  // wanted.
  const std::vector<Case> cases = {
      {"the default proxy, not the websocket or api one",
       "[" + ws + "," + api + R"(,{"handle":[)" + proxy("main:1") + "]}]",
       "ws:1 api:1 N:9"},
      {"several upstreams become one",
       R"([{"handle":[{"handler":"reverse_proxy","lb":1,"upstreams":[{"dial":"a"},{"dial":"b"}]}]}])",
       "N:9"},
      {"files at the root and one proxy: that one",
       "[" + api + "," + files + "]", "N:9"},
      {"files at the root and two proxies",
       "[" + api + "," + ws + "," + files + "]",
       "no reverse proxy of d.test serves /, and it has 2"},
      {"no proxy", "[" + files + "]", "no reverse proxy found for: d.test"},
      {"an unknown matcher before the root's proxy, beside another",
       R"([{"match":[{"remote_ip":{"ranges":["10.0.0.0/8"]}}],"handle":[)" +
           proxy("lan:1") + R"(]},{"handle":[)" + proxy("main:1") + "]}]",
       "cannot tell which handlers Caddy runs for https://d.test/: that "
       "depends on a remote_ip matcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value tree = configTree("[" + siteOf(c.routes) + "]");
    std::optional<Site> site = findSite(tree, "d.test");
    ASSERT_TRUE(site);
    Status s = updateUpstreamIn(*site, "N:9");
    if (!s.ok()) {
      // rfind with position 0 is a prefix test, so the message may continue after `want`. An
      // unexpected error fails here too, since it does not begin with a dial list such as "N:9".
      EXPECT_EQ(s.error().rfind(c.want, 0), 0u) << s.error();
      continue;
    }
    SiteRecord rec;
    describeSite(*site, rec);
    std::string dials;
    for (const std::string& d : rec.upstreams)
      dials += (dials.empty() ? "" : " ") + d;
    EXPECT_EQ(dials, c.want);
  }
}

TEST(SiteEdits, RemoveSiteTakesOnlyTheNamedHost) {
  struct Case {
    const char* name;
    std::string routes, want;
  };
  // A bare member without braces, spliced into each route after its "match".
  const std::string h = R"("handle":[{"handler":"static_response"}])";
  const std::vector<Case> cases = {
      {"one of two names, letter case aside",
       R"([{"match":[{"host":["a.test","D.test"]}],)" + h + "}]",
       R"([{"match":[{"host":["a.test"]}],)" + h + "}]"},
      {"an entry left without hosts goes, never an empty entry",
       R"([{"match":[{"host":["d.test"],"path":["/x"]},{"host":["b.test"]}],)" +
           h + "}]",
       R"([{"match":[{"host":["b.test"]}],)" + h + "}]"},
      {"the last name takes the route",
       R"([1,{"match":[{"host":["d.test"]}]}])", "[1]"},
      {"inside a wildcard block",
       R"([{"match":[{"host":["*.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"host":["w.test"]}]},{"match":[{"host":["d.test"]}]}]}]}])",
       R"([{"match":[{"host":["*.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"host":["w.test"]}]}]}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value tree = configTree(c.routes);
    std::optional<Site> site = findSite(tree, "d.test");
    ASSERT_TRUE(site);
    removeName(*site);
    // The first place holds the server's own routes array: in the wildcard case `want` includes
    // the outer *.test block although the name was removed one level down. Sending `want` through
    // J and C gives both sides the same compact form.
    EXPECT_EQ(C(*site->places.front().routes), C(J(c.want)));
  }
}

}  // namespace
}  // namespace routelark
