// Path routes inside a site's subroute: where a new one goes, and which ones
// a removal names.
#include "path_routes.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// The hosts and paths of the site's subroute routes, to compare orders.
std::string shape(const json::Value& site) {
  std::string out;
  // Only the first handler of the site's route is read, so that handler must be the subroute; a
  // site whose guards sit beside it cannot be printed this way.
  for (const json::Value& r : site["handle"].asArray()[0]["routes"].asArray()) {
    // A route with no path pattern keeps the star. Where there are several patterns the last one
    // replaces the others, so each route prints as one word.
    std::string one = "*";
    for (const json::Value& e : r["match"].asArray()) {
      for (const json::Value& p : e["path"].asArray()) one = p.asString();
    }
    for (const json::Value& h : r["handle"].asArray()) {
      const std::string& kind = h["handler"].asString();
      if (kind != "subroute")
        one += ":" + kind;
    }
    out += (out.empty() ? "" : " ") + one;
  }
  return out;
}

// Each case puts its routes inside a d.test subroute, adds one path and compares the resulting
// order as shape() prints it.
TEST(SiteEdits, PathRoutesGoBeforeTheFirstResponderOfTheirPath) {
  // Authentication and headers handlers pass the request on, so a new route goes behind them; the
  // proxy and the static response below answer it, so position relative to those matters.
  const std::string auth = R"({"handle":[{"handler":"authentication"}]})";
  const std::string head = R"({"handle":[{"handler":"headers"}]})";
  const std::string proxy = R"({"handle":[)" + kProxy + "]}";
  const std::string docs =
      R"({"match":[{"path":["/api-docs/*"]}],"handle":[{"handler":"static_response"}]})";
  struct Case {
    const char* name;
    std::string routes, path, want;
  };
  const std::vector<Case> cases = {
      {"canonical", "[" + proxy + "]", "/api", "/api/* *:reverse_proxy"},
      {"behind site-wide guards", "[" + auth + "," + head + "," + proxy + "]",
       "/api", "*:authentication *:headers /api/* *:reverse_proxy"},
      {"another path's route stays in front", "[" + docs + "," + proxy + "]",
       "/api", "/api-docs/*:static_response /api/* *:reverse_proxy"},
      {"nothing answers: at the end", "[" + auth + "]", "/api",
       "*:authentication /api/*"},
      {"empty routes", "[]", "/a", "/a/*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value tree =
        configTree(R"([{"handle":[{"handler":"subroute","routes":)" + c.routes +
                   R"(}],"match":[{"host":["d.test"]}]}])");
    std::optional<Site> site = findSite(tree, "d.test");
    ASSERT_TRUE(site);
    ASSERT_TRUE(insertPathRoute(*site, c.path, "U:1").ok());
    EXPECT_EQ(shape(*site->ownRoutes().front()), c.want);
  }
  EXPECT_EQ(
      C(pathRoute("/api", "U:1")),
      R"({"group":"group1","handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"U:1"}]}]}]}],"match":[{"path":["/api/*"]}]})");
}

TEST(SiteEdits, RemovalTakesOnlyTheNamedPathsPatterns) {
  struct Case {
    std::string pattern;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/api", true},     {"/api/*", true}, {"/api*", true},
      {"/api/", true},    {"/API/*", true}, {"/api-docs/*", false},
      {"/apix/*", false}, {"/ap", false},   {"/api/v1/*", false},
  };
  // This is a member without braces, so it can follow a match in one route and stand alone in the
  // next.
  const std::string answer = R"("handle":[{"handler":"static_response"}])";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    json::Value tree = configTree(
        R"([{"handle":[{"handler":"subroute","routes":[{"match":[{"path":[")" +
        c.pattern + R"("]}],)" + answer + "},{" + answer +
        R"(}]}],"match":[{"host":["d.test"]}]}])");
    std::optional<Site> site = findSite(tree, "d.test");
    ASSERT_TRUE(site);
    Status s = removePathRoutes(*site, "/api");
    EXPECT_EQ(s.ok(), c.want);
    // The count is read from the tree, not from the site, to show that the edit reaches the
    // configuration. A route that loses its only pattern goes, leaving the catch-all: 1 of 2. A
    // removal that names nothing fails and leaves both.
    EXPECT_EQ(tree["apps"]["http"]["servers"]["srv0"]["routes"]
                  .asArray()[0]["handle"]
                  .asArray()[0]["routes"]
                  .asArray()
                  .size(),
              c.want ? 1u : 2u);
  }
}

TEST(SiteEdits, RemovalIsTheInverseOfAddition) {
  const std::string answer = R"("handle":[{"handler":"static_response"}])";
  struct Case {
    const char* name;
    std::string routes;  // the site's routes
    std::string path;    // added, then removed, or only removed
    std::string want;    // after the removal alone ("" for the same)
  };
  const std::vector<Case> cases = {
      {"one pattern of several goes, the route stays",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"path":["/old-pricing","/legacy/*"]}],)" +
           answer + "}]}]}]",
       "/legacy",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"path":["/old-pricing"]}],)" +
           answer + "}]}]}]"},
      {"a wrap of guards and responder",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"authentication"},)" +
           kProxy + "]}]",
       "/new", ""},
      {"the proxy directly in the host route",
       R"([{"match":[{"host":["d.test","e.test"]}],"handle":[)" + kProxy +
           "]}]",
       "/new", ""},
      {"the canonical site", "[" + kSite + "]", "/new", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value tree = configTree(c.routes);
    std::optional<Site> site = findSite(tree, "d.test");
    ASSERT_TRUE(site);
    if (c.want.empty()) {
      ASSERT_TRUE(insertPathRoute(*site, c.path, "U:1").ok());
      // Without this check, an insertion that changed nothing would make the round trip pass.
      EXPECT_NE(C(tree), C(configTree(c.routes)));
      // The insertion may have restructured the routes, so the site is looked up afresh before the
      // removal works on it.
      site = findSite(tree, "d.test");
    }
    ASSERT_TRUE(removePathRoutes(*site, c.path).ok());
    EXPECT_EQ(C(tree), C(configTree(c.want.empty() ? c.routes : c.want)));
  }
}

// Routes that serve other hosts too: their guards keep running for the
// name, and their other hosts' requests are answered as before.
TEST(SiteEdits, SharedRoutesKeepGuardsAndOtherHosts) {
  const std::string answer = R"("handle":[{"handler":"static_response"}])";
  struct Case {
    const char* name;
    std::string routes;
    bool add;          // add_path_route, else remove_path_route
    std::string want;  // the routes after, "" when refused
  };
  const std::vector<Case> cases = {
      {"a guard of every host in front of the name's proxy",
       R"([{"match":[{"path":["*"]}],"handle":[{"handler":"authentication"},)" +
           kProxy + R"(]},{"match":[{"host":["d.test"]}],"handle":[)" + kProxy +
           "]}]",
       true, ""},
      {"a nested route shared with another host ends the name's requests",
       R"([{"handle":[{"handler":"subroute","routes":[{"match":[{"host":["o.test","d.test"]}],"terminal":true}]}]}])",
       true,
       R"([{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"U:1"}]}]}]}],"match":[{"host":["d.test"],"path":["/a/*"]}],"terminal":true}]}],"match":[{"host":["o.test","d.test"]}],"terminal":true}]}]}])"},
      {"a path entry without a host serves every host",
       R"([{"match":[{"path":["/a/*"]},{"host":["d.test"]}],)" + answer + "}]",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value tree = configTree(c.routes);
    std::optional<Site> site = findSite(tree, "d.test");
    ASSERT_TRUE(site);
    Status s = c.add ? insertPathRoute(*site, "/a", "U:1")
                     : removePathRoutes(*site, "/a");
    // An empty want doubles as the expected refusal, so for those cases the status is the whole
    // check.
    EXPECT_EQ(s.ok(), !c.want.empty());
    if (c.want.empty())
      continue;
    EXPECT_EQ(C(tree), C(configTree(c.want)));
  }
}

}  // namespace
}  // namespace routelark
