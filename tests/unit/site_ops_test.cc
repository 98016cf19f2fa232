// The site model: its walks, lookups, inspection texts, the new-site
// placement and the routes write-back, on small fixtures and against a
// recording fake admin API.
#include "site_ops.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "auth_ops.h"
#include "path_routes.h"
#include "site_modify.h"
#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// A route belongs to a domain when the first host of one of its match entries equals it, letter
// case included, after JSON escapes are decoded. A first host that is not a string counts as "",
// while an empty or absent host list matches nothing, not even "".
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
      {"route an array", R"([{"host":["d.test"]}])", "d.test", false},
      {"escaped host", R"({"match":[{"host":["\u0064.test"]}]})", "d.test",
       true},
      {"escaped host, second entry",
       R"({"match":[{"path":["/a"]},{"host":["d\u002etest"]}]})", "d.test",
       true},
      {"domain only in another string",
       R"({"handle":[{"body":"d.test","handler":"static_response"}],"match":[{"host":["x.test"]}]})",
       "d.test", false},
      {"domain only as a member name",
       R"({"d.test":{"host":["d.test"]},"match":[{"host":["x.test"]}]})",
       "d.test", false},
      {"invalid UTF-8 beside the host",
       "{\"match\":[{\"host\":[\"d.test\"],\"path\":[\"/\xFF\"]}]}", "d.test",
       true},
      {"invalid UTF-8 host is U+FFFD", "{\"match\":[{\"host\":[\"\xFF\"]}]}",
       "\xEF\xBF\xBD", true},
      {"unicode host", "{\"match\":[{\"host\":[\"b\u00FCcher.test\"]}]}",
       "b\u00FCcher.test", true},
      {"null host is the empty domain", R"({"match":[{"host":[null]}]})", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSiteRoute(J(c.route), c.domain), c.want);
    // As large configurations hold it: not built yet, read from its bytes.
    EXPECT_EQ(isSiteRoute(json::parseDeferred(c.route, true).value(), c.domain),
              c.want);
  }
}

// The tree holds a string, a d.test route without a subroute, and then kSite. The plain lookup
// stops at index 1; with a requirement the search goes on past that route to kSite.
TEST(SiteModel, LookupWithRequirementSkipsUnusableRoutes) {
  json::Value tree = configTree(
      R"(["x",{"match":[{"host":["d.test"]}],"handle":[{"handler":"vars","root":"/a"}]},)" +
      kSite + "]");
  std::optional<SiteHit> first = findSite(tree, "d.test");
  ASSERT_TRUE(first);
  // Comparing addresses shows that the hit points into the tree rather than at a copy. Edits made
  // through it therefore change the tree, which has to outlive the hit.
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
  EXPECT_EQ(C(*withInner->route), C(J(kSite)));
  EXPECT_FALSE(findSite(tree, "none.test"));
  // A null root, or "apps" of the wrong type, means no site was found; it is not an error of its
  // own.
  json::Value null;
  EXPECT_FALSE(findSite(null, "d.test"));
  json::Value noApps = J(R"({"apps":[]})");
  EXPECT_FALSE(findSite(noApps, "d.test"));
}

// A large configuration is read with its routes unbuilt, and the lookup
// passes over most of them by their bytes alone: it must find the very route
// a tree built whole gives, and write the same bytes back.
TEST(SiteModel, LookupInALargeConfigurationMatchesABuiltTree) {
  std::string routes = "[";
  for (int i = 0; i < 800; ++i) {
    std::string host = "x" + std::to_string(i) + ".test";
    // Route 300 is the real d.test, but its host is escaped and its body says e.test, since 300 %
    // 7 is 6. Route 0 has d.test in its body under host x0.test. A search for the plain bytes
    // would thus pick route 0 and miss the right one.
    if (i == 300)
      host = R"(\u0064.test)";  // d.test, escaped
    // Route 700 has the opposite trap: its body is d.test because 700 % 7 is 0, and route 1
    // already carries e.test in its body long before the real host appears.
    if (i == 700)
      host = "e.test";
    // Other routes name the domains in strings that are not hosts.
    std::string body = i % 7 == 0 ? "d.test" : "e.test";
    routes += (i > 0 ? "," : "") + std::string(R"({"handle":[{"body":")") +
              body + R"(","handler":"static_response"},)" + kProxy +
              R"(],"match":[{"host":[")" + host + R"("]}]})";
  }
  routes += "]";
  const std::string text = configWith(routes);
  // Below this size the text would not stand for a configuration read with its routes unbuilt, and
  // the comparison would prove nothing. Keep the route count high enough if the fixture is
  // changed.
  ASSERT_GE(text.size(), json::kDeferFromBytes);
  for (const char* domain : {"d.test", "e.test", "x5.test", "none.test"}) {
    SCOPED_TRACE(domain);
    // Both trees are parsed anew for each domain because the edits below change them. The deferred
    // parse gets its own copy of the text, so `text` stays intact for the next round.
    json::Value built = json::parseDirect(text, true).value();
    json::Value unbuilt = json::parseFirstObject(std::string(text)).value();
    std::optional<SiteHit> want = findSite(built, domain);
    std::optional<SiteHit> got = findSite(unbuilt, domain);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want)
      continue;
    EXPECT_EQ(got->server, want->server);
    // The trees live at different addresses, so the hits are compared by their index in the routes
    // array, not by pointer.
    EXPECT_EQ(got->route - got->routes->arr().data(),
              want->route - want->routes->arr().data());
    // The same edit goes into both trees before the whole arrays are compared. This shows that
    // changing one route found in the unbuilt tree leaves its neighbours writing the same bytes as
    // in the built one.
    updateUpstreamInRoute(*want->route, "B:2");
    updateUpstreamInRoute(*got->route, "B:2");
    EXPECT_EQ(C(*got->routes), C(*want->routes));
  }
}

// The matcherless route wins wherever it stands, before or after path routes. If the subroute has
// no such route, one with a matcher is still returned, so a non-null result does not prove that
// the route is a catch-all. Subroutes with an empty or non-array "routes" yield nothing, and the
// search moves on to the next handler.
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
    // `want` is parsed only when a route was found, because "none" is not JSON. If no route is
    // found where one was expected, "none" is compared with the JSON text and the case fails.
    EXPECT_EQ(got ? C(*got) : "none", got ? C(J(c.want)) : c.want);
  }
}

// Caddy tries routes in order, so a site placed behind a route without matchers might never see
// its requests. The new route goes directly before the first such route, or at the end if there is
// none. A path matcher is enough to make a route no catch-all, and elements that are not objects
// keep their places without counting as one.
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

// Letters, digits and "-", "_", ".", "~" stay as they are; the other characters tried here are
// percent-encoded. An unescaped "?" or "#" would end the URL path early, and a bare "%" would be
// read as the start of an escape.
TEST(SiteModel, ServerNamesInConfigurationPaths) {
  EXPECT_EQ(routesPath("srv0").value(), "apps/http/servers/srv0/routes");
  EXPECT_EQ(routesPath("my srv?#%").value(),
            "apps/http/servers/my%20srv%3F%23%25/routes");
  EXPECT_EQ(routesPath("A-z_0.9~").value(),
            "apps/http/servers/A-z_0.9~/routes");
  // Escaping works byte by byte: the two UTF-8 bytes C3 A9 of one letter become %C3%A9.
  EXPECT_EQ(routesPath("\xC3\xA9+&").value(),
            "apps/http/servers/%C3%A9%2B%26/routes");
  // Three dots are an ordinary name. Just "." and ".." have a special meaning as URL path
  // segments, so those two are refused below.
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

// One record is made per match entry with a host, not per route. Server "a" gives d.test, then
// one.test and two.test from a single route, then "" for the number host, which makes four. The
// path-only route, the bare 3 and the non-array routes of "b" add none.
TEST(SiteInspection, RecordsAndListText) {
  json::Value tree = J(R"({"apps":{"http":{"servers":{
    "a":{"routes":[)" + kSite +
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
  // The empty dial and the string "x" are dropped from the upstreams, while the repeated B:2 is
  // kept twice. A site without upstreams, like the last one, gets no arrow line at all.
  EXPECT_EQ(
      siteListText(sites),
      "\U0001F4CD d.test\n   \u2192 [A:1]\n\n"
      "\U0001F4CD one.test\n   \u2192 [B:2 B:2]\n   \U0001F512 Auth enabled\n\n"
      "\U0001F4CD two.test\n   \u2192 [B:2 B:2]\n   \U0001F512 Auth enabled\n\n"
      "\U0001F4CD \n\n");
  EXPECT_EQ(siteListText({}), "No sites configured\n");
  EXPECT_EQ(statusText(sites), "\u2705 Caddy running (4 sites configured)");
  // The status text also accepts a failed result, so an unreachable Caddy is reported as a status
  // with the error's text behind it.
  EXPECT_EQ(statusText(Result<std::vector<SiteRecord>>(Error{"down"})),
            "\u274C Caddy unreachable: down");
  EXPECT_TRUE(extractSitesFromConfig(json::Value()).empty());
}

// The search covers the handlers of the route and those of its subroute's routes, and stops there.
// A path route's proxy lies one level further down, so U:2 is missing from the list by design.
TEST(SiteInspection, UpstreamsLookTwoLevelsDeep) {
  json::Value route = J(kSite);
  json::Value& sub = route.find("handle")->arr()[0];
  insertPathRoute(sub, pathRoute("/api", "U:2"));
  EXPECT_EQ(extractUpstreams(route), std::vector<std::string>{"A:1"})
      << "a path route's upstream sits one subroute deeper";
  EXPECT_FALSE(hasBasicAuth(route));
  // The insert shifts the array's elements, so `sub` no longer refers to the subroute and must not
  // be used from here on.
  route.find("handle")->arr().insert(
      route.find("handle")->arr().begin(),
      authenticationHandler(json::Value::object()));
  EXPECT_TRUE(hasBasicAuth(route));
}

// An unset handler list prints as null and an empty upstream list as [], so both lines are present
// even for a bare record.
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

// Changing one dial sends back the server's entire routes array. Without If-Match, that write
// could undo a change made to another site between the read and the write, so it has to carry the
// ETag of the configuration it was computed from.
TEST_F(SiteEditTest, WriteBackSendsTheWholeArrayOfOneServerUnderIfMatch) {
  // The neighbours are picked to show what the round trip does to elements the edit does not
  // touch: a site with the number 1.0, and a string where a route is expected.
  serveConfig(configWith(
      R"([{"match":[{"host":["z.test"]}],"n":1.0},"keep me",)" + kSite + "]"));
  Reply r = call("update_upstream", R"({"domain":"d.test","upstream":"N:2"})");
  EXPECT_EQ(r.text, "\u2705 Updated d.test \u2192 N:2");
  Recorded w = onlyWrite();
  EXPECT_EQ(w.method, "PATCH");
  EXPECT_EQ(w.path, kRoutesPath);
  EXPECT_EQ(w.ifMatch, kEtag);
  // 1.0 comes back as 1 and "keep me" holds its place. In the edited route "handle" is written
  // before "match".
  EXPECT_EQ(
      w.body,
      R"([{"match":[{"host":["z.test"]}],"n":1},"keep me",{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"N:2"}]}]}]}],"match":[{"host":["d.test"]}],"terminal":true}])");
}

// The configured d.test exists but has neither a proxy nor a subroute. Tools that need such a part
// must refuse it, and several of them answer with the same "site not found" text as for an unknown
// domain.
TEST_F(SiteEditTest, FailedLookupsWriteNothing) {
  serveConfig(configWith(
      R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"vars"},{"handler":"file_server"}]}])"));
  struct Case {
    const char* tool;
    std::string args;
    std::string error;
  };
  // A missing "domain" argument is looked up as the empty name, which is why some messages end
  // right after the colon. In "d.test//a" the first slash is the separator and the second belongs
  // to the path "/a".
  const std::vector<Case> cases = {
      {"update_upstream", R"({"domain":"none.test"})",
       "site not found: none.test"},
      {"update_upstream", R"({"domain":"d.test","upstream":"x"})",
       "no reverse proxy found for: d.test"},
      {"add_request_header", R"({"domain":"d.test","header":"X","value":"1"})",
       "no reverse proxy found for: d.test"},
      {"add_response_header", R"({"domain":"none.test","header":"X"})",
       "site not found: none.test"},
      {"remove_site", "{}", "site not found: "},
      {"get_site", R"({"domain":"none.test"})", "site not found: none.test"},
      {"get_site_routes", "{}", "site not found: "},
      {"add_path_route", R"({"domain":"d.test","path":"/a","upstream":"u"})",
       "site not found: d.test"},
      {"remove_path_route", R"({"domain":"d.test","path":"/a"})",
       "site or path not found: d.test//a"},
      {"add_basic_auth", R"({"domain":"d.test","username":"u","password":"p"})",
       "site not found: d.test"},
      {"remove_basic_auth", R"({"domain":"d.test"})", "site not found: d.test"},
      {"update_file_root", R"({"domain":"other.test"})",
       "file server not found for: other.test"},
      {"add_wip_environment", R"({"project":"p","port":1})",
       "site not found: wip.localhost"},
  };
  // The last case expects the domain wip.localhost, so a value inherited from the environment must
  // not take part. The variable stays unset for the rest of the process.
  unsetenv("REVIEW_DOMAIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Reply r = call(c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.error);
  }
  // Checked once after the loop, since the cases share one fake and a write by an earlier one
  // would still be on record.
  EXPECT_TRUE(wroteNothing());
}

// A 412 means that the configuration changed after it was read, so the edit rests on outdated
// routes. The tool passes on the status and the body unchanged, trailing newline included.
TEST_F(SiteEditTest, RefusedWriteBackIsTheToolError) {
  serveConfig(configWith("[" + kSite + "]"));
  admin.on(
      "PATCH", kRoutesPath,
      {412,
       "{\"error\":\"If-Match header did not match current config hash\"}\n"});
  Reply r = call("add_response_header",
                 R"({"domain":"d.test","header":"X","value":"1"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text,
            "API error 412: {\"error\":\"If-Match header did not match current "
            "config hash\"}\n");
  // One GET and one PATCH make two. A retry of any kind would raise the count.
  EXPECT_EQ(admin.requests().size(), 2u)
      << "a refused precondition is not retried";
}

// An array that loses its last element goes out as null, not [], both at the top level and inside
// a kept route. An array with something left stays an array: removing the site from [1,site,"s"]
// leaves [1,"s"].
TEST_F(SiteEditTest, EmptiedArraysAreWrittenAsNull) {
  struct Case {
    const char* name;
    std::string routes;
    std::string tool, args, body;
  };
  const std::vector<Case> cases = {
      {"last site removed", "[" + kSite + "]", "remove_site",
       R"({"domain":"d.test"})", "null"},
      {"non-objects stay", R"([1,)" + kSite + R"(,"s"])", "remove_site",
       R"({"domain":"d.test"})", R"([1,"s"])"},
      {"last path route removed",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"path":["/a/*"]}]}]}]}])",
       "remove_path_route", R"({"domain":"d.test","path":"/a"})",
       R"([{"handle":[{"handler":"subroute","routes":null}],"match":[{"host":["d.test"]}]}])"},
      {"only auth in the inner route (old layout)",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"authentication"}]}]}]}])",
       "remove_basic_auth", R"({"domain":"d.test"})",
       R"([{"handle":[{"handler":"subroute","routes":[{"handle":null}]}],"match":[{"host":["d.test"]}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own fake, so the request count and the indexes below start from zero.
    FakeAdmin one;
    one.on("GET", "/config/", {200, configWith(c.routes), kEtag});
    one.on("PATCH", kRoutesPath, {200, ""});
    Reply r = callTool(one.host(), c.tool, c.args);
    EXPECT_FALSE(r.isError) << r.text;
    std::vector<Recorded> reqs = one.requests();
    // The read has to come first and the write second, with nothing in between or after, for index
    // 1 to be the PATCH.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, c.body);
  }
}

// The target is the first server whose routes read gives a usable value; if none does, it is the
// first server visited, or srv0 when there are no servers. The write is guarded by the ETag of
// that server's own read if it had one, otherwise by the ETag of the whole tree.
TEST_F(SiteEditTest, NewSitePlacement) {
  const std::string srv0 = "/config/apps/http/servers/srv0/routes";
  const std::string a = "/config/apps/http/servers/a/routes";
  const std::string b = "/config/apps/http/servers/b/routes";
  // Neither server has a "routes" member in the tree, so what the tool learns about them comes
  // from the separate reads that each case sets up.
  const std::string cfg = R"({"apps":{"http":{"servers":{"a":{},"b":{}}}}})";
  struct Case {
    const char* name;
    std::string config;
    // An empty Answer marks a read whose result does not matter to the case, for example that of
    // "b" once "a" has answered with an array.
    Answer readA, readB;
    std::string wantPath, wantBody, wantIfMatch;
  };
  const std::string route =
      R"({"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"U:1"}]}]}]}],"match":[{"host":["n.test"]}],"terminal":true})";
  const std::vector<Case> cases = {
      {"appended to the first entry that answers",
       cfg,
       {400, ""},
       {200, "[1]", "\"b-tag\""},
       b,
       "[1," + route + "]",
       "\"b-tag\""},
      {"a non-array value becomes an array",
       cfg,
       {200, "{\"x\":1}", "\"a-tag\""},
       {200, "[]"},
       a,
       "[" + route + "]",
       "\"a-tag\""},
      {"all absent: the first entry visited, under the tree's ETag",
       cfg,
       {200, "null"},
       {400, ""},
       a,
       "[" + route + "]",
       kEtag},
      {"no servers: srv0", "{}", {}, {}, srv0, "[" + route + "]", kEtag},
      {"before the answered array's first catch-all",
       cfg,
       {200, R"([{"match":[{"host":["x"]}]},{"handle":[]},{"handle":[1]}])",
        "\"a-tag\""},
       {},
       a,
       R"([{"match":[{"host":["x"]}]},)" + route +
           R"(,{"handle":[]},{"handle":[1]}])",
       "\"a-tag\""},
      {"null reads: created in the first entry, under its read's ETag",
       cfg,
       {200, "null", "\"a-tag\""},
       {200, "null", "\"b-tag\""},
       a,
       "[" + route + "]",
       "\"a-tag\""},
      {"a name that needs escaping is guarded by the tree's ETag",
       R"({"apps":{"http":{"servers":{"my srv":{}}}}})",
       {},
       {},
       "/config/apps/http/servers/my srv/routes",
       "[" + route + "]",
       kEtag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin one;
    one.on("GET", "/config/", {200, c.config, kEtag});
    one.on("GET", a, c.readA);
    one.on("GET", b, c.readB);
    // This read offers a tag of its own, which would show up in If-Match if the tool used it. The
    // case wants kEtag instead.
    one.on("GET", "/config/apps/http/servers/my srv/routes",
           {200, "[]", "\"/config/apps/http/servers/my srv/routes 1\""});
    // PATCH is refused as Caddy refuses it for a key that does not exist, so the site can be
    // stored by PUT alone.
    one.on("PATCH", c.wantPath, {404, "{\"error\":\"key does not exist\"}"});
    one.on("PUT", c.wantPath, {200, ""});
    Reply r = callTool(one.host(), "add_site",
                       R"({"domain":"n.test","upstream":"U:1"})");
    EXPECT_NE(r.text.find("\u2705 Added n.test \u2192 U:1"), std::string::npos)
        << r.text;
    std::vector<Recorded> reqs = one.requests();
    ASSERT_GE(reqs.size(), 2u);
    // Just the last request is examined, so a PATCH refused before the PUT does not fail a case.
    const Recorded& put = reqs.back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, c.wantPath);
    EXPECT_EQ(put.body, c.wantBody);
    EXPECT_EQ(put.ifMatch, c.wantIfMatch);
  }
}

// Without the configuration there is no server to choose and no ETag to guard a write, so a failed
// first read has to end the call.
TEST_F(SiteEditTest, PlacementAfterAFailedFetchWritesNothing) {
  admin.on("GET", "/config/", {500, "down"});
  Reply r = call("add_file_server",
                 R"({"domain":"f.test","root":"/srv","browse":"true"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "API error 500: down");
  EXPECT_TRUE(wroteNothing());
}

// Caddy 2.11 answers 409 where 2.6 answers 500 (proven against the real
// Caddy); only a null read with an ETag lets the create fall back to PATCH.
TEST_F(SiteEditTest, CreatingRoutesNeverReplacesThem) {
  // In Caddy's admin API, PUT creates a value and PATCH replaces one. A "key already exists"
  // refusal after a null read can mean an explicit null, which may be replaced, or routes added
  // since the read, which may not. The ETag of that read tells the two apart, because PATCH then
  // fails with 412 if anything has changed.
  const std::string a = "/config/apps/http/servers/a/routes";
  const std::string exists409 =
      "{\"error\":\"[/config/apps/http/servers/a/routes] key already "
      "exists: routes\"}\n";
  struct Case {
    const char* name;
    Answer read, put, patch;
    // The methods of the requests other than GET, in the order they were sent.
    std::vector<std::string> writes;
    std::string error;  // "" = success
  };
  // The refusal must also name the very path being created. In the third case the text speaks of
  // server "b" while the write went to "a", so there is no PATCH and the 500 is reported as it
  // came.
  const std::vector<Case> cases = {
      {"409 on an explicit null: PATCH under the read's ETag",
       {200, "null", "\"a-tag\""},
       {409, exists409},
       {200, ""},
       {"PUT", "PATCH"},
       ""},
      {"null read without an ETag: the refusal stands",
       {200, "null"},
       {409, exists409},
       {200, ""},
       {"PUT"},
       "API error 409: " + exists409},
      {"500 naming another path is no key-exists refusal",
       {200, "null", "\"a-tag\""},
       {500,
        "{\"error\":\"[/config/apps/http/servers/b/routes] key already "
        "exists: routes\"}"},
       {200, ""},
       {"PUT"},
       "API error 500: {\"error\":\"[/config/apps/http/servers/b/routes] key "
       "already exists: routes\"}"},
      {"the PATCH's own refusal",
       {200, "null", "\"a-tag\""},
       {409, exists409},
       {412, "changed"},
       {"PUT", "PATCH"},
       "API error 412: changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin one;
    one.on("GET", "/config/",
           {200, R"({"apps":{"http":{"servers":{"a":{}}}}})", kEtag});
    one.on("GET", a, c.read);
    one.on("PUT", a, c.put);
    one.on("PATCH", a, c.patch);
    Reply reply = callTool(one.host(), "add_site",
                           R"({"domain":"n.test","upstream":"U:1"})");
    // A success is mapped to "" to fit the `error` field, and the reply text is printed on a
    // mismatch.
    EXPECT_EQ(reply.isError ? reply.text : "", c.error) << reply.text;
    std::vector<std::string> writes;
    for (const Recorded& r : one.requests()) {
      if (r.method == "GET")
        continue;
      writes.push_back(r.method);
      // The PUT and the PATCH after it must carry the same tag: falling back must not loosen the
      // guard. If the read had no ETag, the PUT is sent under the tree's.
      EXPECT_EQ(r.ifMatch, c.read.etag.empty() ? kEtag : c.read.etag);
    }
    EXPECT_EQ(writes, c.writes);
  }
}

// Odd shapes in the configuration never crash a tool: every call ends in
// exactly one reply, and whatever is written is still valid JSON.
TEST(SiteEditOddShapes, EveryToolOnEveryShape) {
  // The wrong types move inward from one entry to the next: root, apps, servers, a server, its
  // routes, match, handle, then the subroute and its handlers. A new code path that looks deeper
  // needs an entry with a bad type at that depth.
  const std::vector<std::string> configs = {
      "null",
      R"({"apps":null})",
      R"({"apps":{"http":{"servers":[]}}})",
      R"({"apps":{"http":{"servers":{"srv0":5}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":{}}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[null,1,"x",[],{}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":{"host":["d.test"]}}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[1,null,{"host":"d.test"},{"host":[null]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":{}}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[1,null,{"handler":5}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":5}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[1,"x"]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":5,"match":5}]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"authentication","providers":5},{"handler":"reverse_proxy","upstreams":{}}]}]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"authentication","providers":{"http_basic":{"accounts":5}}},{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy"}]}]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"vars","root":{}},{"handler":"file_server","browse":5}]}]}}}}})",
  };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"list_sites", "{}"},
      {"get_site", R"({"domain":"d.test"})"},
      {"get_site_routes", R"({"domain":"d.test"})"},
      {"caddy_status", "{}"},
      {"add_site", R"({"domain":"d.test","upstream":"u"})"},
      {"remove_site", R"({"domain":"d.test"})"},
      {"update_upstream", R"({"domain":"d.test","upstream":"u"})"},
      {"add_path_route", R"({"domain":"d.test","path":"/a","upstream":"u"})"},
      {"remove_path_route", R"({"domain":"d.test","path":"/"})"},
      {"add_request_header", R"({"domain":"d.test","header":"X","value":"1"})"},
      {"add_response_header",
       R"({"domain":"d.test","header":"X","value":"1"})"},
      {"add_basic_auth",
       R"({"domain":"d.test","username":"u","password":"p"})"},
      {"remove_basic_auth", R"({"domain":"d.test"})"},
      {"add_file_server", R"({"domain":"d.test","root":"/r"})"},
      {"update_file_root", R"({"domain":"d.test","root":"/r"})"},
      {"export_config", "{}"},
  };
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    FakeAdmin admin;
    // No ETag is given here, so the tools also have to cope with a configuration answer that lacks
    // one.
    admin.on("GET", "/config/", {200, config});
    admin.on("PATCH", kRoutesPath, {200, ""});
    std::string input;
    // All calls go through one server session, so a tool that breaks the session on a bad shape
    // also costs the replies of the calls after it.
    for (const auto& [tool, args] : calls) {
      input += toolCall(tool, args);
    }
    std::istringstream replies(serveText(input, admin.host()));
    std::string line;
    std::size_t n = 0;
    // Each reply is one line, so counting lines finds a lost reply as well as a doubled one.
    // Whether a tool reports success or an error is left open, since many of these shapes allow
    // just an error.
    while (std::getline(replies, line)) {
      ++n;
      EXPECT_TRUE(json::parse(line).ok()) << line;
    }
    EXPECT_EQ(n, calls.size());
    // The fake records whatever was sent, including writes it did not accept, so each body is
    // checked regardless of the answer it got.
    for (const Recorded& r : admin.requests()) {
      if (r.method != "GET") {
        EXPECT_TRUE(json::parse(r.body).ok()) << r.body;
      }
    }
  }
}

}  // namespace
}  // namespace routelark
