// The tool table: names, the catalogue it renders, lenient arguments.
#include "tool_router.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

struct LoopCase {
  const char* name;
  std::string input;
  std::string want;
};

TEST(ToolRouter, NamesAndValidation) {
  FakeAdmin admin;
  const std::vector<LoopCase> cases = {
      {"unknown tool", toolCall("List_sites", "{}"),
       "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: "
       "List_sites\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"trailing blank", toolCall("list_sites ", "{}"),
       "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: list_sites "
       "\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"params not an object",
       "{\"id\":1,\"method\":\"tools/call\",\"params\":\"x\"}\n",
       "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: "
       "\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"add_site without arguments", toolCall("add_site", "null"),
       toolError("domain cannot be empty")},
      {"add_site with a leading hyphen",
       toolCall("add_site", "{\"domain\":\"-a.test\"}"),
       toolError("invalid domain format: -a.test")},
      {"domain is validated first",
       toolCall("add_path_route", "{\"path\":\"api\"}"),
       toolError("domain cannot be empty")},
      {"dots before the slash rule",
       toolCall("add_path_route", "{\"domain\":\"a.test\",\"path\":\"..\"}"),
       toolError("path cannot contain parent directory references (..)")},
      {"path without slash",
       toolCall("remove_path_route",
                "{\"domain\":\"a.test\",\"path\":\"api\"}"),
       toolError("path must start with /")},
      {"header name with a blank",
       toolCall("add_request_header",
                "{\"domain\":\"a.test\",\"header\":\"X Y\"}"),
       toolError("invalid header name format: X Y (must be valid HTTP token "
                 "characters only)")},
      {"missing header name",
       toolCall("add_response_header",
                "{\"domain\":\"a.test\",\"value\":\"v\"}"),
       toolError("header name cannot be empty")},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serveText(c.input, admin.host()), c.want);
  }
  EXPECT_TRUE(admin.requests().empty())
      << "validation failures must not reach Caddy";
}

TEST(ToolRouter, NotificationRunsItsTool) {
  FakeAdmin admin;
  EXPECT_EQ(
      serveText(
          "{\"method\":\"tools/call\",\"params\":{\"name\":\"stop_caddy\"}}\n",
          admin.host()),
      "");
  ASSERT_EQ(admin.requests().size(), 1u);
  EXPECT_EQ(admin.requests()[0].path, "/stop");
}

TEST(ToolRouter, ArgumentsOfTheWrongKindReadAsEmpty) {
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, "{}\n"});
  serveText(toolCall("list_sites", "[1,2]") +
                toolCall("remove_site", "{\"domain\":5}"),
            admin.host());
  std::vector<testing::Recorded> reqs = admin.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/config/");
  EXPECT_EQ(reqs[1].path, "/config/");
}

TEST(Catalogue, ByteForByte) {
  std::string path = std::string(ROUTELARK_TESTDATA_DIR) + "/catalogue.jsonl";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  std::string line, tools;
  int n = 0;
  while (std::getline(file, line)) {
    if (n++ > 0)
      tools += ',';
    tools += line;
  }
  EXPECT_EQ(n, 20);
  EXPECT_EQ(serveText("{\"id\":1,\"method\":\"tools/list\"}\n"),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[" + tools +
                "]}}\n");
}

}  // namespace
}  // namespace routelark
