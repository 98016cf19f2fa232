#include "server.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "version.h"

namespace routelark {
namespace {

using routelark::testing::FakeAdmin;
using routelark::testing::runProcess;

constexpr char kParseErrorLine[] =
    "{\"error\":{\"code\":-32700,\"message\":\"Parse "
    "error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";

// Runs the loop over `input` with a client aimed at `host` and returns what
// it wrote.
std::string serveText(const std::string& input,
                      const std::string& host = "127.0.0.1:1") {
  std::istringstream in(input);
  std::ostringstream out;
  MCPServer server(NewCaddyClient(host), out);
  EXPECT_EQ(server.serve(in), 0);
  return out.str();
}

std::string nested(int levels) {
  std::string s = "{\"id\":1,\"method\":\"x\",\"p\":";
  for (int i = 1; i < levels; ++i) s += '[';
  for (int i = 1; i < levels; ++i) s += ']';
  return s + "}";
}

struct LoopCase {
  const char* name;
  std::string input;
  std::string want;
};

const std::string kNotFound1 =
    "{\"error\":{\"code\":-32601,\"message\":\"Method not "
    "found\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n";
const std::string kNotFoundNull =
    "{\"error\":{\"code\":-32601,\"message\":\"Method not "
    "found\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";

TEST(MessageLoop, LinesAndReplies) {
  const std::string init =
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}"
      "},"
      "\"protocolVersion\":\"2024-11-05\",\"serverInfo\":{\"name\":"
      "\"routelark\","
      "\"version\":\"2.0.0\"}}}\n";
  const std::vector<LoopCase> cases = {
      {"empty input", "", ""},
      {"empty lines and lone carriage returns", "\n\r\n\n\r\n", ""},
      {"blanks are not empty", "   \n", kParseErrorLine},
      {"non-object values", "[]\n5\ntrue\nfalse\n\"s\"\n",
       std::string(kParseErrorLine) + kParseErrorLine + kParseErrorLine +
           kParseErrorLine + kParseErrorLine},
      {"byte-order mark", "\xEF\xBB\xBF{}\n", kParseErrorLine},
      {"two objects on one line", "{\"id\":1,\"method\":\"initialize\"}{}\n",
       kParseErrorLine},
      {"null and empty object", "null\n{}\n", kNotFoundNull + kNotFoundNull},
      {"initialize, twice, any params",
       "{\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
       "\"x\"}}\n"
       "{\"id\":1,\"method\":\"initialize\"}\n",
       init + init},
      {"CRLF", "{\"id\":1,\"method\":\"initialize\"}\r\n", init},
      {"two carriage returns keep one",
       "{\"id\":1,\"method\":\"initialize\"}\r\r\n", init},
      {"final line without line feed", "{\"id\":1,\"method\":\"nope\"}",
       kNotFound1},
      {"case and trailing blank of methods",
       "{\"id\":1,\"method\":\"Initialize\"}\n{\"id\":1,\"method\":\"tools/"
       "list \"}\n",
       kNotFound1 + kNotFound1},
      {"method not a string, or missing",
       "{\"id\":1,\"method\":5}\n{\"id\":1}\n", kNotFound1 + kNotFound1},
      {"ping gets an empty result", "{\"id\":7,\"method\":\"ping\"}\n",
       "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"other protocol methods",
       "{\"id\":1,\"method\":\"resources/"
       "list\"}\n{\"id\":1,\"method\":\"prompts/list\"}\n",
       kNotFound1 + kNotFound1},
      {"notification gets no reply",
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
       "{\"method\":\"\"}\n{\"method\":\"tools/"
       "call\",\"params\":{\"name\":\"nope\"}}\n",
       ""},
      {"null id is answered", "{\"id\":null,\"method\":\"x\"}\n",
       kNotFoundNull},
      {"no id and no string method is answered", "{\"method\":3}\n",
       kNotFoundNull},
      {"ids come back as decoded",
       "{\"id\":\"a<b\",\"method\":\"x\"}\n{\"id\":1.0,\"method\":\"x\"}\n"
       "{\"id\":1e0,\"method\":\"x\"}\n{\"id\":{\"k\":[true]},\"method\":\"x\"}"
       "\n"
       "{\"id\":9007199254740993,\"method\":\"x\"}\n{\"id\":1,\"id\":2,"
       "\"method\":\"x\"}\n",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not "
       "found\"},\"id\":\"a\\u003cb\",\"jsonrpc\":\"2.0\"}\n" +
           kNotFound1 + kNotFound1 +
           "{\"error\":{\"code\":-32601,\"message\":\"Method not "
           "found\"},\"id\":{\"k\":[true]},\"jsonrpc\":\"2.0\"}\n"
           "{\"error\":{\"code\":-32601,\"message\":\"Method not "
           "found\"},\"id\":9007199254740992,\"jsonrpc\":\"2.0\"}\n"
           "{\"error\":{\"code\":-32601,\"message\":\"Method not "
           "found\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
      {"jsonrpc is not looked at",
       "{\"id\":1,\"jsonrpc\":\"1.0\",\"method\":\"x\"}\n", kNotFound1},
      {"10000 levels decode", nested(10000) + "\n", kNotFound1},
      {"10001 levels do not", nested(10001) + "\n", kParseErrorLine},
      {"a deep id comes back whole",
       "{\"id\":" + std::string(9999, '[') + std::string(9999, ']') +
           ",\"method\":\"x\"}\n",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":" +
           std::string(9999, '[') + std::string(9999, ']') +
           ",\"jsonrpc\":\"2.0\"}\n"},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serveText(c.input), c.want);
  }
}

std::string call(const std::string& tool, const std::string& args) {
  return "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool +
         "\",\"arguments\":" + args + "}}\n";
}

std::string toolError(const std::string& message) {
  return "{\"error\":{\"code\":-32000,\"message\":\"" + message +
         "\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n";
}

TEST(ToolRouter, NamesAndValidation) {
  FakeAdmin admin;
  const std::vector<LoopCase> cases = {
      {"unknown tool", call("List_sites", "{}"),
       "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: "
       "List_sites\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"trailing blank", call("list_sites ", "{}"),
       "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: list_sites "
       "\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"params not an object",
       "{\"id\":1,\"method\":\"tools/call\",\"params\":\"x\"}\n",
       "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: "
       "\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"add_site without arguments", call("add_site", "null"),
       toolError("domain cannot be empty")},
      {"add_site with a leading hyphen",
       call("add_site", "{\"domain\":\"-a.test\"}"),
       toolError("invalid domain format: -a.test")},
      {"domain is validated first",
       call("add_path_route", "{\"path\":\"api\"}"),
       toolError("domain cannot be empty")},
      {"dots before the slash rule",
       call("add_path_route", "{\"domain\":\"a.test\",\"path\":\"..\"}"),
       toolError("path cannot contain parent directory references (..)")},
      {"path without slash",
       call("remove_path_route", "{\"domain\":\"a.test\",\"path\":\"api\"}"),
       toolError("path must start with /")},
      {"header name with a blank",
       call("add_request_header", "{\"domain\":\"a.test\",\"header\":\"X Y\"}"),
       toolError("invalid header name format: X Y (must be valid HTTP token "
                 "characters only)")},
      {"missing header name",
       call("add_response_header", "{\"domain\":\"a.test\",\"value\":\"v\"}"),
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
  admin.on("POST", "/validate", {200, ""});
  serveText(call("list_sites", "[1,2]") + call("remove_site", "{\"domain\":5}"),
            admin.host());
  std::vector<testing::Recorded> reqs = admin.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/config/");
  EXPECT_EQ(reqs[1].path, "/config/");
}

// A configuration sent as a JSON string is read as the object it holds;
// everything else that is no object fails before any request.
TEST(ToolRouter, ValidateConfigTakesOnlyAnObject) {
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
    EXPECT_EQ(serveText(call("validate_config", c.args), admin.host()), c.want);
    std::vector<testing::Recorded> reqs = admin.requests();
    if (c.sent.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, c.sent);
    }
  }
}

TEST(Catalogue, ByteForByte) {
  std::string path = std::string(__FILE__);
  path = path.substr(0, path.rfind('/')) + "/testdata/catalogue.jsonl";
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

// The binary itself: exit status, nothing on stderr, one write per reply.
TEST(Binary, EndsWithStatusZeroAndHandlesAFinalLine) {
  testing::ProcessResult r = runProcess(
      {ROUTELARK_BINARY},
      "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}",
      {"CADDY_HOST=127.0.0.1:1"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,"
            "\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Binary, VersionAndHelpAloneAnswerOnStdout) {
  testing::ProcessResult v = runProcess({ROUTELARK_BINARY, "--version"}, "");
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "routelark " + std::string(kVersion) + "\n");
  EXPECT_EQ(v.err, "");
  testing::ProcessResult h = runProcess({ROUTELARK_BINARY, "--help"}, "");
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_EQ(h.out.rfind("Usage: routelark", 0), 0u) << h.out;
  for (const char* word : {"CADDY_HOST", "REVIEW_DOMAIN", "unix//", "README"})
    EXPECT_NE(h.out.find(word), std::string::npos) << word;
  EXPECT_EQ(h.err, "");
}

TEST(Binary, OtherArgumentsAreIgnored) {
  const std::vector<std::vector<std::string>> argvs = {
      {ROUTELARK_BINARY, "--version", "extra"},
      {ROUTELARK_BINARY, "-v"},
      {ROUTELARK_BINARY, "--port", "2019"},
      {ROUTELARK_BINARY, "stdio"}};
  for (const auto& argv : argvs) {
    SCOPED_TRACE(argv[1]);
    testing::ProcessResult r = runProcess(
        argv, "{\"id\":1,\"method\":\"ping\"}\n", {"CADDY_HOST=127.0.0.1:1"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  }
}

TEST(Binary, MultiMegabyteLineIsHandled) {
  // A validate_config call of about 3 MB, as a 10,000-site configuration is.
  std::string big =
      "{\"id\":1,\"method\":\"tools/"
      "call\",\"params\":{\"name\":\"validate_config\","
      "\"arguments\":{\"config\":{\"pad\":\"" +
      std::string(3 << 20, 'x') + "\"}}}}\n";
  FakeAdmin admin;
  admin.on("POST", "/validate", {200, ""});
  testing::ProcessResult r =
      runProcess({ROUTELARK_BINARY}, big, {"CADDY_HOST=" + admin.host()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":"
            "\"\u2705 "
            "Configuration is valid\",\"type\":\"text\"}]}}\n");
  ASSERT_EQ(admin.requests().size(), 1u);
  EXPECT_EQ(admin.requests()[0].body.size(), (3u << 20) + 10);
}

TEST(Binary, LineOverTheLimitIsAParseErrorAndTheLoopGoesOn) {
  std::string input(kMaxLineBytes,
                    'x');  // with its line feed one byte too long
  input += "\n{\"id\":1,\"method\":\"ping\"}\n";
  testing::ProcessResult r =
      runProcess({ROUTELARK_BINARY}, input, {"CADDY_HOST=127.0.0.1:1"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(kParseErrorLine) +
                       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(Binary, LongestLineWithinTheLimitIsHandled) {
  std::string msg = "{\"id\":1,\"method\":\"ping\"}";
  std::string input =
      msg + std::string(kMaxLineBytes - 1 - msg.size(), ' ') + "\n";
  testing::ProcessResult r =
      runProcess({ROUTELARK_BINARY}, input, {"CADDY_HOST=127.0.0.1:1"});
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// An allocation that fails during a call is that call's tool error, and the
// session goes on. The binary runs in a small address space.
TEST(Binary, OutOfMemoryInACallIsAToolErrorAndTheLoopGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory needs an unlimited "
                  "address space";
#endif
  FakeAdmin admin;
  // About 30 MB that read in well but decode into a far larger tree (names
  // out of order, so the export cannot stream it and builds the tree)...
  std::string wide = "{\"b\":0,\"a\":[";
  for (int i = 0; i < 10'000'000; ++i) wide += "[],";
  wide += "[]]}";
  admin.onNth("GET", "/config/", 0, {200, wide});
  // ...and an answer that never ends, which cannot even be held.
  admin.onNth("GET", "/config/", 1, {200, "{", "", 0, true});
  testing::ProcessResult r = runProcess(
      {"/bin/sh", "-c", "ulimit -v 250000 && exec \"$0\"", ROUTELARK_BINARY},
      call("export_config", "{}") + call("list_sites", "{}") +
          "{\"id\":2,\"method\":\"ping\"}\n",
      {"CADDY_HOST=" + admin.host()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, toolError("out of memory: the call was abandoned") +
                       toolError("GET http://" + admin.host() +
                                 "/config/: out of memory reading the answer") +
                       "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(admin.requests().size(), 2u);
}

TEST(Binary, EmptyCaddyHostMeansTheDefaultEndpoint) {
  testing::ProcessResult r = runProcess(
      {ROUTELARK_BINARY}, call("caddy_status", "{}"), {"CADDY_HOST="});
  // Where no Caddy runs on 2019 the failure names the endpoint; a Caddy
  // running there answers instead.
  bool unreachable =
      r.out.find(
          "\u274C Caddy unreachable: GET http://localhost:2019/config/") !=
      std::string::npos;
  bool running = r.out.find("\u2705 Caddy running (") != std::string::npos;
  EXPECT_TRUE(unreachable || running) << r.out;
}

}  // namespace
}  // namespace routelark
