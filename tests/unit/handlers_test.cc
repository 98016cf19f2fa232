// The handlers' argument checks and texts, through the message loop.
#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.h"
#include "whole_config.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// A configuration sent as a JSON string is read as the object it holds;
// everything else that is no object fails before any request.
TEST(Handlers, ValidateConfigTakesOnlyAnObject) {
  // The complete reply line is compared, so the id, the sorted keys and the closing newline all
  // count.
  const std::string valid =
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":"
      "\"\u2705 Configuration is valid\",\"type\":\"text\"}]}}\n";
  const std::string refused = toolError("config must be a JSON object");
  struct Case {
    const char* name;
    std::string args;
    std::string want;
    std::string sent;  // the body sent to /validate; "" when none
  };
  // The body sent on is written anew, compact and with sorted keys: b before a in the argument
  // becomes {"a":{},"b":1}. A string may have white space around its object, but it must hold
  // exactly one value, so "{}{}" and "{} x" fail. It is unwrapped only once: a string that holds
  // another string is refused even if that one reads "{}".
  const std::vector<Case> cases = {
      {"object", "{\"config\":{\"b\":1,\"a\":{}}}", valid,
       "{\"a\":{},\"b\":1}"},
      {"empty object", "{\"config\":{}}", valid, "{}"},
      {"stringified object",
       "{\"config\":\" {\\\"apps\\\":{\\\"x\\\":[1]}}\\n\"}", valid,
       "{\"apps\":{\"x\":[1]}}"},
      {"missing", "{}", refused, ""},
      {"misspelt name", "{\"cofnig\":{}}", refused, ""},
      {"arguments absent", "null", refused, ""},
      {"null", "{\"config\":null}", refused, ""},
      {"array", "{\"config\":[{}]}", refused, ""},
      {"number", "{\"config\":5}", refused, ""},
      {"boolean", "{\"config\":true}", refused, ""},
      {"other string", "{\"config\":\"apps\"}", refused, ""},
      {"empty string", "{\"config\":\"\"}", refused, ""},
      {"stringified array", "{\"config\":\"[{}]\"}", refused, ""},
      {"stringified null", "{\"config\":\"null\"}", refused, ""},
      {"stringified string", "{\"config\":\"\\\"{}\\\"\"}", refused, ""},
      {"object and more", "{\"config\":\"{}{}\"}", refused, ""},
      {"object and junk", "{\"config\":\"{} x\"}", refused, ""},
      {"cut short", "{\"config\":\"{\\\"a\\\":\"}", refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps its recorded requests apart from those of the rows before.
    FakeAdmin admin;
    admin.on("POST", "/validate", {200, ""});
    EXPECT_EQ(serveText(toolCall("validate_config", c.args), admin.host()),
              c.want);
    std::vector<testing::Recorded> reqs = admin.requests();
    // An empty string can stand for "no request" because even an empty object is sent as "{}".
    if (c.sent.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, c.sent);
    }
  }
}

TEST_F(SiteEditTest, InputThatCannotWorkIsRefusedBeforeAnyRequest) {
  serveConfig(configWith("[" + kSite + "]"));
  struct Case {
    const char* tool;
    std::string args;
    std::string error;
  };
  const std::string badValue =
      "header value cannot contain control characters (only tab is allowed)";
  const std::vector<Case> cases = {
      {"add_basic_auth",
       R"({"domain":"d.test","username":"ann:x","password":"p"})",
       "username cannot contain a colon (:)"},
      {"add_request_header",
       R"({"domain":"d.test","header":"X","value":"a\r\nX-Evil: 1"})",
       badValue},
      {"add_response_header",
       R"({"domain":"d.test","header":"X","value":"a\u0000"})", badValue},
      {"add_response_header",
       R"({"domain":"d.test","header":"X","value":"\u007f"})", badValue},
      {"add_site", R"({"domain":"d.test","upstream":"https://a:443"})",
       "invalid upstream format: https://a:443 (must be host:port; an "
       "https:// upstream needs a TLS transport, which these tools do not "
       "write)"},
      {"update_upstream", R"({"domain":"d.test","upstream":"http://a:1/x"})",
       "invalid upstream format: http://a:1/x (must be host:port)"},
      {"add_path_route",
       R"({"domain":"d.test","path":"/a","upstream":"h2c://a:1"})",
       "invalid upstream format: h2c://a:1 (must be host:port)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Reply r = call(c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.error);
  }
  // The rows share the fixture's fake, so a request made by any of them would show up here.
  EXPECT_TRUE(admin.requests().empty());
}

TEST_F(SiteEditTest, HttpUpstreamIsWrittenAsItsDialAndShownAsSent) {
  struct Case {
    const char* tool;
    std::string args, text;
  };
  const std::vector<Case> cases = {
      {"add_site", R"({"domain":"n.test","upstream":"http://127.0.0.1:3000"})",
       "\u2705 Added n.test \u2192 http://127.0.0.1:3000"},
      {"update_upstream",
       R"({"domain":"d.test","upstream":"http://127.0.0.1:3000/"})",
       "\u2705 Updated d.test \u2192 http://127.0.0.1:3000/"},
      {"add_path_route",
       R"({"domain":"d.test","path":"/api","upstream":"HTTP://127.0.0.1:3000"})",
       "\u2705 Added d.test/api/* \u2192 HTTP://127.0.0.1:3000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    FakeAdmin one;
    // Both the whole configuration and the routes list are served, with the same site and the same
    // etag, so a tool gets a consistent answer from either.
    one.on("GET", "/config/", {200, configWith("[" + kSite + "]"), kEtag});
    one.on("GET", kRoutesPath, {200, "[" + kSite + "]", kEtag});
    one.on("PATCH", kRoutesPath, {200, ""});
    Reply r = callTool(one.host(), c.tool, c.args);
    EXPECT_EQ(r.text, c.text);
    // The write is the last request, after the reads it is based on.
    std::string written = one.requests().back().body;
    EXPECT_NE(written.find(R"("dial":"127.0.0.1:3000")"), std::string::npos)
        << written;
    EXPECT_EQ(written.find("http://"), std::string::npos) << written;
  }
}

TEST_F(SiteEditTest, WipEnvironmentPathsAndPorts) {
  // One site for the default domain and one for the domain set through the environment, so that a
  // row of either kind finds a route to edit.
  const std::string review =
      R"([{"match":[{"host":["r.test"]}],"handle":[{"handler":"subroute"}]},{"match":[{"host":["wip.localhost"]}],"handle":[{"handler":"subroute"}]}])";
  struct Case {
    const char* name;
    // Null and "" are separate cases: the variable is missing in one and set but empty in the
    // other, and both must lead to the default domain.
    const char* env;               // REVIEW_DOMAIN, or null for unset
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
    if (c.env) {
      setenv("REVIEW_DOMAIN", c.env, 1);
    } else {
      unsetenv("REVIEW_DOMAIN");
    }
    Reply r = callTool(one.host(), "add_wip_environment", c.args);
    // The environment belongs to the whole process. Clearing it before the checks matters because
    // a failing ASSERT leaves the test at once and would pass the value on to later tests.
    unsetenv("REVIEW_DOMAIN");
    EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    if (c.dial.empty()) {
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(r.text, refused);
      EXPECT_TRUE(one.requests().empty()) << "nothing is read or written";
      // Refused rows end here, as they have no request whose body could be examined.
      continue;
    }
    // Calling back() on an empty list is undefined, so the test has to stop here if nothing was
    // sent.
    ASSERT_FALSE(one.requests().empty());
    // The closing quote is part of the searched text, so localhost:1 is not satisfied by a longer
    // port such as localhost:10.
    EXPECT_NE(one.requests().back().body.find("\"dial\":\"" + c.dial + "\""),
              std::string::npos);
  }
}

TEST_F(SiteEditTest, BrowseGivenAsAString) {
  struct Case {
    std::string browse;  // the argument's JSON text
    bool want;
  };
  // Only the boolean true and the exact string "true" switch browsing on. Anything else here,
  // including "TRUE", "yes" and the number 1, counts as false and raises no error.
  const std::vector<Case> cases = {
      {"true", true},        {R"("true")", true}, {"false", false},
      {R"("false")", false}, {R"("yes")", false}, {R"("TRUE")", false},
      {"1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browse);
    FakeAdmin one;
    // The server has no routes yet, and the list served below is empty, so the file server is
    // added as the first site.
    one.on(
        "GET", "/config/",
        {200, R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"]}}}}})",
         kEtag});
    one.on("GET", kRoutesPath, {200, "[]", kEtag});
    one.on("PATCH", kRoutesPath, {200, ""});
    // The browse text is pasted in unquoted, which lets one table give both a JSON boolean and a
    // JSON string.
    Reply r = callTool(
        one.host(), "add_file_server",
        R"({"domain":"f.test","root":"/srv","browse":)" + c.browse + "}");
    // The reply shows the value as understood, not as given: "yes" is reported as "(browse:
    // false)".
    EXPECT_EQ(r.text, std::string("\u2705 Added file server f.test \u2192 /srv "
                                  "(browse: ") +
                          (c.want ? "true" : "false") + ")");
    std::string written = one.requests().back().body;
    // Comparing presence with the expected flag checks both directions: the key must be there when
    // browsing is on and absent when it is off.
    EXPECT_EQ(written.find("\"browse\":{}") != std::string::npos, c.want)
        << written;
  }
}

}  // namespace
}  // namespace routelark
