// Re-pointing a site route at a new upstream.
#include "site_modify.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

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

}  // namespace
}  // namespace routelark
