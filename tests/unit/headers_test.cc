// Where header rules go in a site route.
#include "headers.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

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

}  // namespace
}  // namespace routelark
