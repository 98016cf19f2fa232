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
  for (const json::Value& r : site["handle"].asArray()[0]["routes"].asArray()) {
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

TEST(SiteEdits, PathRoutesGoBeforeTheFirstResponderOfTheirPath) {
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
    std::optional<SiteHit> hit = findSite(tree, "d.test");
    ASSERT_TRUE(hit);
    ASSERT_TRUE(
        insertPathRoute(*hit, "d.test", c.path, pathRoute(c.path, "U:1")).ok());
    EXPECT_EQ(shape(*hit->route), c.want);
  }
  EXPECT_EQ(
      C(pathRoute("/api", "U:1")),
      R"({"group":"group1","handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"U:1"}]}]}]}],"match":[{"path":["/api/*"]}]})");
}

TEST(SiteEdits, RemovalMatchesOnlyTheNamedPath) {
  struct Case {
    std::string pattern;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/api", true},     {"/api/*", true}, {"/api*", true},
      {"/api/", true},    {"/API/*", true}, {"/api-docs/*", false},
      {"/apix/*", false}, {"/ap", false},   {"/api/v1/*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(
        isMatchingPathRoute(
            J(R"({"handle":[{"handler":"static_response"}],"match":[{"path":[1,")" +
              c.pattern + R"("]}]})"),
            "/api"),
        c.want);
  }
  EXPECT_FALSE(isMatchingPathRoute(
      J(R"({"match":[{"host":["d.test"],"path":["/api/*"]}],"handle":[{"handler":"static_response"}]})"),
      "/api"))
      << "a route with a host matcher is a site, not a path route";
  EXPECT_FALSE(isMatchingPathRoute(
      J(R"({"match":[{"path":["/api/*"]}],"handle":[{"handler":"headers"}]})"),
      "/api"))
      << "a path-only header rule answers nothing";
  EXPECT_FALSE(isMatchingPathRoute(J(R"("/api/*")"), "/api"));
}

}  // namespace
}  // namespace routelark
