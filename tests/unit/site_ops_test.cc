// The site model's walks and the inspection texts, on small JSON fixtures.
#include "site_ops.h"

#include <gtest/gtest.h>

#include "auth_ops.h"
#include "headers.h"
#include "path_routes.h"
#include "site_modify.h"

namespace routelark {
namespace {

json::Value J(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.error() << " in " << text;
  return v.ok() ? std::move(*v) : json::Value();
}

std::string C(const json::Value& v) { return json::toCompact(v); }

json::Value configWith(const std::string& routes) {
  return J(R"({"apps":{"http":{"servers":{"srv0":{"routes":)" + routes +
           "}}}}}");
}

const std::string kProxy =
    R"({"handler":"reverse_proxy","upstreams":[{"dial":"A:1"}]})";
const std::string kCanonical =
    R"({"handle":[{"handler":"subroute","routes":[{"handle":[)" + kProxy +
    R"(]}]}],"match":[{"host":["d.test"]}],"terminal":true})";

TEST(SiteModel, SiteTest) {
  struct Case {
    const char* name;
    std::string route;
    std::string domain;
    bool want;
  };
  const std::vector<Case> cases = {
      {"first host", R"({"match":[{"host":["d.test"]}]})", "d.test", true},
      {"later host only", R"({"match":[{"host":["x.test","d.test"]}]})",
       "d.test", false},
      {"second match entry",
       R"({"match":[{"host":["x.test"]},{"host":["d.test"]}]})", "d.test",
       true},
      {"case differs", R"({"match":[{"host":["D.test"]}]})", "d.test", false},
      {"empty host list", R"({"match":[{"host":[]}]})", "", false},
      {"host is a string", R"({"match":[{"host":"d.test"}]})", "d.test", false},
      {"match entry not an object", R"({"match":["d.test"]})", "d.test", false},
      {"number host is the empty domain", R"({"match":[{"host":[5]}]})", "",
       true},
      {"path route is nobody's", R"({"match":[{"path":["/a/*"]}]})", "", false},
      {"route not an object", R"("d.test")", "d.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSiteRoute(J(c.route), c.domain), c.want);
  }
}

TEST(SiteModel, LookupWithRequirementSkipsUnusableRoutes) {
  json::Value tree = configWith(
      R"(["x",{"match":[{"host":["d.test"]}],"handle":[{"handler":"vars","root":"/a"}]},)" +
      kCanonical + "]");
  std::optional<SiteHit> first = findSite(tree, "d.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->route, &tree.find("apps")
                               ->find("http")
                               ->find("servers")
                               ->find("srv0")
                               ->find("routes")
                               ->arr()[1]);
  std::optional<SiteHit> withInner =
      findSite(tree, "d.test",
               [](const json::Value& r) { return innerRoute(r) != nullptr; });
  ASSERT_TRUE(withInner);
  EXPECT_EQ(withInner->server, "srv0");
  EXPECT_EQ(C(*withInner->route), C(J(kCanonical)));
  EXPECT_FALSE(findSite(tree, "none.test"));
  json::Value null;
  EXPECT_FALSE(findSite(null, "d.test"));
  json::Value noApps = J(R"({"apps":[]})");
  EXPECT_FALSE(findSite(noApps, "d.test"));
}

TEST(SiteModel, InnerRouteIsTheCatchAllRoute) {
  const std::string inner = R"({"handle":[)" + kProxy + "]}";
  const std::string path = R"({"match":[{"path":["/api/*"]}],"handle":[]})";
  struct Case {
    const char* name;
    std::string handle;
    std::string want;  // compact inner route, or "none"
  };
  const std::vector<Case> cases = {
      {"canonical", R"([{"handler":"subroute","routes":[)" + inner + "]}]",
       inner},
      {"path route before it",
       R"([{"handler":"subroute","routes":[)" + path + "," + inner + "]}]",
       inner},
      {"old order, inner first",
       R"([{"handler":"subroute","routes":[)" + inner + "," + path + "]}]",
       inner},
      {"every route has a matcher",
       R"([{"handler":"subroute","routes":[)" + path + "]}]", path},
      {"empty routes passed over",
       R"([{"handler":"subroute","routes":[]},{"handler":"subroute","routes":[)" +
           inner + "]}]",
       inner},
      {"routes not an array", R"([{"handler":"subroute","routes":{}}])",
       "none"},
      {"no subroute", "[" + kProxy + "]", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value route = J(R"({"handle":)" + c.handle + "}");
    const json::Value* got = innerRoute(route);
    EXPECT_EQ(got ? C(*got) : "none", got ? C(J(c.want)) : c.want);
  }
}

TEST(SiteModel, NewSiteGoesBeforeTheFirstCatchAll) {
  const std::string n = R"({"n":1})";
  struct Case {
    const char* name;
    std::string routes, want;
  };
  const std::vector<Case> cases = {
      {"empty", "[]", "[" + n + "]"},
      {"catch-all first", R"([{"handle":[]},{"match":[{"host":["a"]}]}])",
       "[" + n + R"(,{"handle":[]},{"match":[{"host":["a"]}]}])"},
      {"catch-all after named sites",
       R"([{"match":[{"host":["a"]}]},{"handle":[1]},{"handle":[2]}])",
       R"([{"match":[{"host":["a"]}]},)" + n +
           R"(,{"handle":[1]},{"handle":[2]}])"},
      {"no catch-all", R"([{"match":[{"host":["a"]}]}])",
       R"([{"match":[{"host":["a"]}]},)" + n + "]"},
      {"a path-only match is no catch-all",
       R"([{"match":[{"path":["/x/*"]}]},{"match":[{"host":["a"]}]}])",
       R"([{"match":[{"path":["/x/*"]}]},{"match":[{"host":["a"]}]},)" + n +
           "]"},
      {"elements that are not objects are passed over",
       R"(["x",null,[],{"handle":[]}])",
       R"(["x",null,[],)" + n + R"(,{"handle":[]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value routes = J(c.routes);
    insertBeforeCatchAll(routes.arr(), J(n));
    EXPECT_EQ(C(routes), C(J(c.want)));
  }
}

TEST(SiteModel, ServerNamesInConfigurationPaths) {
  EXPECT_EQ(routesPath("srv0").value(), "apps/http/servers/srv0/routes");
  EXPECT_EQ(routesPath("my srv?#%").value(),
            "apps/http/servers/my%20srv%3F%23%25/routes");
  EXPECT_EQ(routesPath("A-z_0.9~").value(),
            "apps/http/servers/A-z_0.9~/routes");
  EXPECT_EQ(routesPath("\xC3\xA9+&").value(),
            "apps/http/servers/%C3%A9%2B%26/routes");
  EXPECT_EQ(routesPath("...").value(), "apps/http/servers/.../routes");
  for (const char* bad : {"a/b", "/", ".", "..", ""}) {
    SCOPED_TRACE(bad);
    Result<std::string> p = routesPath(bad);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(),
              "server name \"" + std::string(bad) +
                  "\" cannot be edited through Caddy's admin API: a name "
                  "holding \"/\", and the names \".\", \"..\" and \"\", "
                  "have no configuration path");
  }
}

TEST(SiteInspection, RecordsAndListText) {
  json::Value tree = J(R"({"apps":{"http":{"servers":{
    "a":{"routes":[)" + kCanonical +
                       R"(,
      {"match":[{"host":["one.test"]},{"host":["two.test","x"]}],"handle":[
        {"handler":"authentication"},
        {"handler":"reverse_proxy","upstreams":[{"dial":""},{"dial":"B:2"},{"dial":"B:2"},"x"]}]},
      {"match":[{"host":[7]}],"handle":[{"handler":"vars"},{"handler":"file_server"}]},
      {"match":[{"path":["/p/*"]}]}, 3]},
    "b":{"routes":"not an array"}}}}})");
  std::vector<SiteRecord> sites = extractSitesFromConfig(tree);
  ASSERT_EQ(sites.size(), 4u);
  EXPECT_EQ(sites[1].domain, "one.test");
  EXPECT_EQ(sites[2].domain, "two.test");
  EXPECT_EQ(sites[3].domain, "");
  EXPECT_EQ(
      siteListText(sites),
      "\U0001F4CD d.test\n   \u2192 [A:1]\n\n"
      "\U0001F4CD one.test\n   \u2192 [B:2 B:2]\n   \U0001F512 Auth enabled\n\n"
      "\U0001F4CD two.test\n   \u2192 [B:2 B:2]\n   \U0001F512 Auth enabled\n\n"
      "\U0001F4CD \n\n");
  EXPECT_EQ(siteListText({}), "No sites configured\n");
  EXPECT_EQ(statusText(sites), "\u2705 Caddy running (4 sites configured)");
  EXPECT_EQ(statusText(Result<std::vector<SiteRecord>>(Error{"down"})),
            "\u274C Caddy unreachable: down");
  EXPECT_TRUE(extractSitesFromConfig(json::Value()).empty());
}

TEST(SiteInspection, UpstreamsLookTwoLevelsDeep) {
  json::Value route = J(kCanonical);
  json::Value& sub = route.find("handle")->arr()[0];
  insertPathRoute(sub, pathRoute("/api", "U:2"));
  EXPECT_EQ(extractUpstreams(route), std::vector<std::string>{"A:1"})
      << "a path route's upstream sits one subroute deeper";
  EXPECT_FALSE(hasBasicAuth(route));
  route.find("handle")->arr().insert(
      route.find("handle")->arr().begin(),
      authenticationHandler(json::Value::object()));
  EXPECT_TRUE(hasBasicAuth(route));
}

TEST(SiteInspection, SiteText) {
  SiteRecord rec;
  rec.domain = "d.test";
  rec.server = "srv0";
  EXPECT_EQ(siteText(rec),
            "Domain: d.test\nServer: srv0\nUpstreams: []\nAuth: "
            "false\nHandlers: null\n");
  rec.handlers =
      extractHandlers(J(R"({"handle":[1,{"handler":"vars","root":"<"}]})"));
  rec.upstreams = {"a", "b"};
  rec.hasAuth = true;
  EXPECT_EQ(siteText(rec),
            "Domain: d.test\nServer: srv0\nUpstreams: [a b]\nAuth: "
            "true\nHandlers: [\n  {\n"
            "    \"handler\": \"vars\",\n    \"root\": \"\\u003c\"\n  }\n]\n");
}

TEST(SiteEdits, UpdateUpstreamPicksOneProxy) {
  struct Case {
    const char* name;
    std::string handle;
    std::string want;  // compact handle after, or "unchanged"
  };
  const std::string sub =
      R"({"handler":"subroute","routes":[{"handle":[)" + kProxy + "]}]}";
  const std::string subNew =
      R"({"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"N:9"}]}]}]})";
  const std::vector<Case> cases = {
      {"nested first", "[" + sub + "," + kProxy + "]",
       "[" + subNew + "," + kProxy + "]"},
      {"top level first", "[" + kProxy + "," + sub + "]",
       R"([{"handler":"reverse_proxy","upstreams":[{"dial":"N:9"}]},)" + sub +
           "]"},
      {"several upstreams become one, other members stay",
       R"([{"handler":"reverse_proxy","lb":1,"upstreams":[{"dial":"a","max":2},{"dial":"b"}]}])",
       R"([{"handler":"reverse_proxy","lb":1,"upstreams":[{"dial":"N:9"}]}])"},
      {"no proxy", R"([{"handler":"vars"},{"handler":"file_server"}])",
       "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value route = J(R"({"handle":)" + c.handle + "}");
    bool changed = updateUpstreamInRoute(route, "N:9");
    EXPECT_EQ(changed, c.want != "unchanged");
    EXPECT_EQ(C(route["handle"]), changed ? C(J(c.want)) : C(J(c.handle)));
  }
}

TEST(SiteEdits, HeadersGoBeforeTheProxyingSubroute) {
  const std::string sub =
      R"({"handler":"subroute","routes":[{"handle":[)" + kProxy + "]}]}";
  const std::string h1 =
      R"({"handler":"headers","request":{"set":{"x-one":["1"]}}})";
  const std::string h2 =
      R"({"handler":"headers","response":{"set":{"X-Two":[""]}}})";
  json::Value route =
      J(R"({"handle":[{"handler":"authentication"},)" + sub + "]}");
  ASSERT_TRUE(addHeaderToRoute(route, "x-one", "1", "request"));
  ASSERT_TRUE(addHeaderToRoute(route, "X-Two", "", "response"));
  EXPECT_EQ(C(route["handle"]), C(J(R"([{"handler":"authentication"},)" + h1 +
                                    "," + h2 + "," + sub + "]")));

  json::Value skip = J(R"({"handle":[{"handler":"subroute","routes":[]},
      {"handler":"subroute","routes":[{"handle":[{"handler":"vars"}]}]},)" +
                       sub + "]}");
  ASSERT_TRUE(addHeaderToRoute(skip, "x-one", "1", "request"));
  EXPECT_EQ(C(skip["handle"].asArray()[2]), C(J(h1)));

  json::Value files =
      J(R"({"handle":[{"handler":"vars"},{"handler":"file_server"}]})");
  EXPECT_FALSE(addHeaderToRoute(files, "x", "1", "request"));
  EXPECT_EQ(
      C(files),
      C(J(R"({"handle":[{"handler":"vars"},{"handler":"file_server"}]})")));
}

TEST(SiteEdits, PathRoutesGoBeforeTheCatchAllRoute) {
  const std::string inner = R"({"handle":[)" + kProxy + "]}";
  json::Value sub = J(R"({"handler":"subroute","routes":[)" + inner + "]}");
  insertPathRoute(sub, pathRoute("/api", "U:1"));
  insertPathRoute(sub, pathRoute("/api/", "U:2"));
  const json::Array& routes = sub["routes"].asArray();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(
      C(routes[0]),
      R"({"group":"group1","handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"U:1"}]}]}]}],"match":[{"path":["/api/*"]}]})");
  EXPECT_EQ(C(routes[1]["match"]), R"([{"path":["/api//*"]}])");
  EXPECT_EQ(C(routes[2]), C(J(inner)));

  json::Value bare = J(R"({"handler":"subroute","routes":"x"})");
  insertPathRoute(bare, pathRoute("/a", "U"));
  EXPECT_EQ(bare["routes"].asArray().size(), 1u);
  json::Value allMatched =
      J(R"({"handler":"subroute","routes":[{"match":[]}]})");
  insertPathRoute(allMatched, pathRoute("/a", "U"));
  EXPECT_EQ(C(allMatched["routes"].asArray()[0]), R"({"match":[]})");

  EXPECT_TRUE(isMatchingPathRoute(routes[1], "/api"));
  EXPECT_TRUE(
      isMatchingPathRoute(J(R"({"match":[{"path":[1,"/apix/*"]}]})"), "/api"));
  EXPECT_FALSE(
      isMatchingPathRoute(J(R"({"match":[{"path":["/ap"]}]})"), "/api"));
  EXPECT_FALSE(isMatchingPathRoute(J(inner), "/"));
  EXPECT_FALSE(isMatchingPathRoute(J(R"("/api/*")"), "/api"));
}

TEST(Auth, HashAndWarning) {
  Result<std::string> h = hashPassword("pw");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->rfind("$2b$10$", 0), 0u);
  EXPECT_EQ(h->size(), 60u);
  EXPECT_NE(*h, hashPassword("pw").value()) << "a fresh salt each time";
  EXPECT_TRUE(hashPassword(std::string(72, 'a')).ok());
  EXPECT_FALSE(hashPassword(std::string(73, 'a')).ok());
  EXPECT_FALSE(hashPassword(std::string("a\0b", 3)).ok());
  EXPECT_TRUE(hashPassword("").ok());

  std::string w =
      passwordWarning("ann\n2026/01/01 00:00:00 [INFO] forged", "d.test\r");
  EXPECT_EQ(w.find('\n'), w.size() - 1) << "one line only: " << w;
  EXPECT_NE(
      w.find(
          " [WARNING] Password for user ann\\n2026/01/01 00:00:00 [INFO] "
          "forged on "
          "domain d.test\\r is being transmitted in plaintext through MCP\n"),
      std::string::npos)
      << w;
  // YYYY/MM/DD HH:MM:SS and one blank.
  ASSERT_GE(w.size(), 20u);
  EXPECT_EQ(w[4], '/');
  EXPECT_EQ(w[7], '/');
  EXPECT_EQ(w[10], ' ');
  EXPECT_EQ(w[13], ':');
  EXPECT_EQ(w[16], ':');
  EXPECT_EQ(w[19], ' ');
}

}  // namespace
}  // namespace routelark
