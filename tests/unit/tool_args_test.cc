// The lenient argument readers as the tools use them: a port as a number
// or a string of digits, a boolean sent as a string.
#include "tool_args.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// Each row talks to its own FakeAdmin rather than the fixture's, so the request checks below speak
// of that row alone.
TEST_F(SiteEditTest, WipEnvironmentPathsAndPorts) {
  // Both domains the rows can lead to, r.test and wip.localhost, already have a subroute site in
  // srv0, so the rows differ only in domain and port.
  const std::string review =
      R"([{"match":[{"host":["r.test"]}],"handle":[{"handler":"subroute"}]},{"match":[{"host":["wip.localhost"]}],"handle":[{"handler":"subroute"}]}])";
  struct Case {
    const char* name;
    const char* env;               // REVIEW_DOMAIN, or null for unset
    // text is searched for as a part of the reply, which is why the leading-zeros row can give
    // just "localhost:1".
    std::string args, text, dial;  // dial "" = refused, nothing written
  };
  const std::string refused = "port must be a whole number from 1 to 65535";
  const std::vector<Case> cases = {
      {"default domain", nullptr, R"({"project":"web","port":3000})",
       "\u2705 Added WIP https://wip.localhost/web/wip/* \u2192 localhost:3000",
       "localhost:3000"},
      {"from the environment, port as a string", "r.test",
       R"({"project":"a/..","port":"8080"})",
       "\u2705 Added WIP https://r.test/a/../wip/* \u2192 localhost:8080",
       "localhost:8080"},
      {"pasted from a file", " r.test\r\n", R"({"project":"web","port":3000})",
       "\u2705 Added WIP https://r.test/web/wip/* \u2192 localhost:3000",
       "localhost:3000"},
      {"only white space means default", "\n", R"({"port":3000})",
       "\u2705 Added WIP https://wip.localhost//wip/* \u2192 localhost:3000",
       "localhost:3000"},
      {"empty means default; the range's ends", "", R"({"port":65535})",
       "\u2705 Added WIP https://wip.localhost//wip/* \u2192 localhost:65535",
       "localhost:65535"},
      {"leading zeros are digits", nullptr, R"({"port":"0001"})", "localhost:1",
       "localhost:1"},
      {"missing", nullptr, R"({"project":"web"})", refused, ""},
      {"a fraction", nullptr, R"({"port":3000.9})", refused, ""},
      {"negative", nullptr, R"({"port":-1})", refused, ""},
      {"zero", nullptr, R"({"port":0})", refused, ""},
      {"too large", nullptr, R"({"port":65536})", refused, ""},
      {"a string too large", nullptr, R"({"port":"99999999999999999999"})",
       refused, ""},
      {"a string that is not digits", nullptr, R"({"port":"30a0"})", refused,
       ""},
      {"a decimal string", nullptr, R"({"port":"3000.0"})", refused, ""},
      {"an empty string", nullptr, R"({"port":""})", refused, ""},
      {"a signed string", nullptr, R"({"port":"+80"})", refused, ""},
      {"a boolean", nullptr, R"({"port":true})", refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin one;
    one.on("GET", "/config/", {200, configWith(review), kEtag});
    one.on("PATCH", kRoutesPath, {200, ""});
    // callTool runs the server inside this process, so the variable has to be changed here. Null
    // and "" are separate cases: one removes the variable, the other sets it empty.
    if (c.env) {
      setenv("REVIEW_DOMAIN", c.env, 1);
    } else {
      unsetenv("REVIEW_DOMAIN");
    }
    Reply r = callTool(one.host(), "add_wip_environment", c.args);
    // Cleared before any check, because a failing ASSERT below leaves the test at once and would
    // otherwise leave the value to later tests.
    unsetenv("REVIEW_DOMAIN");
    EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    if (c.dial.empty()) {
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(r.text, refused);
      EXPECT_TRUE(one.requests().empty()) << "nothing is read or written";
      continue;
    }
    // back() on an empty vector is undefined, so a row without requests has to stop here.
    ASSERT_FALSE(one.requests().empty());
    // The closing quote makes the port exact: without it, localhost:1 would also match
    // localhost:10.
    EXPECT_NE(one.requests().back().body.find("\"dial\":\"" + c.dial + "\""),
              std::string::npos);
  }
}

// Only true and the exact string "true" switch browsing on. Other values, such as "TRUE", "yes" or
// the number 1, count as off and are not an error.
TEST_F(SiteEditTest, BrowseGivenAsAString) {
  struct Case {
    std::string browse;  // the argument's JSON text
    bool want;
  };
  const std::vector<Case> cases = {
      {"true", true},        {R"("true")", true}, {"false", false},
      {R"("false")", false}, {R"("yes")", false}, {R"("TRUE")", false},
      {"1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browse);
    FakeAdmin one;
    one.on(
        "GET", "/config/",
        {200, R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"]}}}}})",
         kEtag});
    one.on("GET", kRoutesPath, {200, "[]", kEtag});
    one.on("PATCH", kRoutesPath, {200, ""});
    Reply r = callTool(
        one.host(), "add_file_server",
        R"({"domain":"f.test","root":"/srv","browse":)" + c.browse + "}");
    // The reply shows the value as it was read, not as it was sent: "yes" comes back as (browse:
    // false).
    EXPECT_EQ(r.text, std::string("\u2705 Added file server f.test \u2192 /srv "
                                  "(browse: ") +
                          (c.want ? "true" : "false") + ")");
    std::string written = one.requests().back().body;
    // Comparing the search result with want checks both ways: the browse object must be there when
    // on and absent when off.
    EXPECT_EQ(written.find("\"browse\":{}") != std::string::npos, c.want)
        << written;
  }
}

}  // namespace
}  // namespace routelark
