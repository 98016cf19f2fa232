// Where header rules go in a site route.
#include "headers.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

TEST(SiteEdits, HeadersGoInFrontOfEveryProxy) {
  const std::string sub =
      R"({"handler":"subroute","routes":[{"handle":[)" + kProxy + "]}]}";
  const std::string h1 =
      R"({"handler":"headers","request":{"set":{"x-one":["1"]}}})";
  const std::string h2 =
      R"({"handler":"headers","response":{"set":{"X-Two":[""]}}})";
  json::Value route =
      J(R"({"handle":[{"handler":"authentication"},)" + sub + "]}");
  ASSERT_TRUE(addHeaderToRoute(route, "d.test", "x-one", "1", "request"));
  ASSERT_TRUE(addHeaderToRoute(route, "d.test", "X-Two", "", "response"));
  EXPECT_EQ(C(route["handle"]), C(J(R"([{"handler":"authentication"},)" + h1 +
                                    "," + h2 + "," + sub + "]")));

  // Subroutes that lead to no proxy for the host are passed over.
  json::Value skip = J(R"({"handle":[{"handler":"subroute","routes":[]},
      {"handler":"subroute","routes":[{"handle":[{"handler":"vars"}]}]},
      {"handler":"subroute","routes":[{"match":[{"host":["other.test"]}],"handle":[)" +
                       kProxy + "]}]}," + sub + "]}");
  ASSERT_TRUE(addHeaderToRoute(skip, "d.test", "x-one", "1", "request"));
  EXPECT_EQ(C(skip["handle"].asArray()[3]), C(J(h1)));

  // A proxy deep in a handle block, behind a path matcher, still counts.
  json::Value deep = J(
      R"({"handle":[{"handler":"subroute","routes":[{"match":[{"path":["/api/*"]}],"handle":[)" +
      sub + "]}]}]}");
  ASSERT_TRUE(addHeaderToRoute(deep, "d.test", "x-one", "1", "request"));
  EXPECT_EQ(C(deep["handle"].asArray()[0]), C(J(h1)));

  json::Value files =
      J(R"({"handle":[{"handler":"vars"},{"handler":"file_server"}]})");
  EXPECT_FALSE(addHeaderToRoute(files, "d.test", "x", "1", "request"));
  EXPECT_EQ(
      C(files),
      C(J(R"({"handle":[{"handler":"vars"},{"handler":"file_server"}]})")));
}

}  // namespace
}  // namespace routelark
