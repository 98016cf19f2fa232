// The tools on the configuration as a whole, through the message loop.
#include "whole_config.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// A configuration sent as a JSON string is read as the object it holds;
// everything else that is no object fails before any request.
TEST(WholeConfig, ValidateConfigTakesOnlyAnObject) {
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
    FakeAdmin admin;
    admin.on("POST", "/validate", {200, ""});
    EXPECT_EQ(serveText(toolCall("validate_config", c.args), admin.host()),
              c.want);
    std::vector<testing::Recorded> reqs = admin.requests();
    if (c.sent.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, c.sent);
    }
  }
}

}  // namespace
}  // namespace routelark
