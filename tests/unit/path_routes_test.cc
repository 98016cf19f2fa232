// Path routes inside a site's subroute handler.
#include "path_routes.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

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

}  // namespace
}  // namespace routelark
