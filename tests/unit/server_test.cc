#include "server.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_admin.h"
#include "test_support.h"
#include "version.h"

namespace routelark {
namespace {

using namespace routelark::testing;

constexpr char kParseErrorLine[] =
    "{\"error\":{\"code\":-32700,\"message\":\"Parse "
    "error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";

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
      "\"version\":\"" +
      std::string(kVersion) + "\"}}}\n";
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
           "found\"},\"id\":9007199254740993,\"jsonrpc\":\"2.0\"}\n"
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

// Both writers stay silent for a notification, whatever the tool's outcome.
TEST(MessageLoop, NotificationWhoseCallSucceedsGetsNoReply) {
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, "{}\n"});
  admin.on("POST", "/stop", {200, ""});
  const std::string cases[] = {"list_sites", "caddy_status", "stop_caddy"};
  for (const std::string& tool : cases) {
    SCOPED_TRACE(tool);
    std::size_t before = admin.requests().size();
    EXPECT_EQ(
        serveText(
            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":")" +
                tool + R"(","arguments":{}}})" + "\n",
            admin.host()),
        "");
    EXPECT_EQ(admin.requests().size(), before + 1) << "the tool still ran";
  }
  // The same call with an id is answered, so the silence is the
  // notification's.
  EXPECT_EQ(serveText(toolCall("list_sites", "{}"), admin.host()),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{"
            "\"text\":\"No sites configured\\n\",\"type\":\"text\"}]}}\n");
}

// The binary itself: exit status, nothing on stderr, one write per reply.
// The out-of-memory error is laid out in room reserved before the call; it
// must still be the exact reply line for any id.
TEST(ReplyWriter, ReservedErrorCarriesTheIdAsSent) {
  struct Case {
    const char* name;
    std::string id;  // the message's id member; empty: absent
    std::string want;
  };
  const std::string tail = ",\"jsonrpc\":\"2.0\"}\n";
  const std::string head =
      "{\"error\":{\"code\":-32000,\"message\":\"out of memory: the call "
      "was abandoned\"},\"id\":";
  const std::vector<Case> cases = {
      {"absent", "", head + "null" + tail},
      {"number", "1.0", head + "1" + tail},
      {"string with escapes", "\"a\\\"<b>\"",
       head + "\"a\\\"\\u003cb\\u003e\"" + tail},
      {"object", "{\"k\":[1,{}]}", head + "{\"k\":[1,{}]}" + tail},
      {"long string", "\"" + std::string(5000, 'x') + "\"",
       head + "\"" + std::string(5000, 'x') + "\"" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value id;
    if (!c.id.empty())
      id = json::parse(c.id).value();
    RequestId rid{c.id.empty() ? nullptr : &id, false};
    std::ostringstream out;
    ReplyWriter w(out);
    w.prepare(rid);
    EXPECT_TRUE(w.sendReserved(rid, kToolError, kCallOutOfMemory));
    EXPECT_EQ(out.str(), c.want);
  }
  // Unprepared, or a notification: the fixed line, or nothing.
  std::ostringstream out;
  ReplyWriter w(out);
  json::Value one(1.0);
  EXPECT_TRUE(w.sendReserved({&one, false}, kToolError, kCallOutOfMemory));
  EXPECT_FALSE(w.sendReserved({nullptr, true}, kToolError, kCallOutOfMemory));
  EXPECT_EQ(out.str(), kOutOfMemoryLine);
}

// An output that takes nothing: the loop ends and says so.
TEST(MessageLoop, OutputFailureEndsWithStatusOne) {
  struct Refusing : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } refusing;
  std::ostream out(&refusing);
  std::istringstream in(
      "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  MCPServer server(NewCaddyClient("127.0.0.1:1"), out);
  EXPECT_EQ(server.serve(in), 1);
}

// Caddy-shaped sites, compact with sorted names as Caddy answers: a proxy
// with a header rule each, strings that need escaping once and twice, and
// numbers of every written form; `tail` ends the servers object.
std::string siteConfig(int sites, const std::string& tail = "") {
  std::string routes;
  for (int i = 0; i < sites; ++i) {
    std::string n = std::to_string(i);
    if (i > 0)
      routes += ',';
    routes +=
        R"({"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"headers","response":{"set":{"X-Note":["<b> & \"q\" \u00e9\u2028\n\\ )" +
        n +
        R"("]}}},{"handler":"reverse_proxy","upstreams":[{"dial":"10.0.0.)" +
        std::to_string(i % 250) +
        R"(:8080","max_requests":1e21,"weight":-0.5e-7}]}]}]}],"match":[{"host":["site)" +
        n + R"(.example.com"]}],"terminal":true})";
  }
  return R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[)" +
         routes + "]}" + tail + "}}}}";
}

// The export's reply line as the whole-line road builds it: the shown text,
// through the tree where the one-pass road declines, or the tool error.
std::string exportLine(const std::string& answer) {
  std::string text;
  if (!json::appendIndentedAnswer(answer, text)) {
    Result<json::Value> v = json::parseFirstObject(answer);
    if (!v.ok()) {
      std::string message;
      json::writeString(v.error(), message);
      return "{\"error\":{\"code\":-32000,\"message\":" + message +
             "},\"id\":1,\"jsonrpc\":\"2.0\"}\n";
    }
    json::writeStringContent(json::toIndented(*v), text);
  }
  return "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"" +
         text + "\",\"type\":\"text\"}]}}\n";
}

// The export leaves in pieces while it is written, with the bytes of the
// line built whole; answers that must go through the tree, or that do not
// read, show it only at their end, after pieces' worth of text.
TEST(MessageLoop, StreamedExportIsTheWholeLineByteForByte) {
  const std::string big = siteConfig(8000);
  ASSERT_GT(big.size() * 4, 3 * kPieceBytes);
  const std::string pong = "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  struct Case {
    const char* name;
    std::string answer;
    bool streams;  // the one-pass road gives it
  };
  std::vector<Case> cases = {
      {"many sites: several pieces", big, true},
      {"small", siteConfig(2), true},
      {"null", "null", true},
      {"a name out of order at the end",
       siteConfig(8000, R"(,"srv1":{"routes":[],"listen":[]})"), false},
      {"a name repeated at the end",
       siteConfig(8000, R"(,"srv0":{"routes":[]})"), false},
      {"cut short at the end", big.substr(0, big.size() - 1), false},
  };
  // Lines that end around a piece's end, the end of the text or its tail.
  auto padded = [](std::size_t n) {
    return "{\"pad\":\"" + std::string(n, 'x') + "\"}";
  };
  const std::size_t bare = exportLine(padded(0)).size();
  for (std::size_t end : {kPieceBytes - 23, kPieceBytes - 22, kPieceBytes - 1,
                          kPieceBytes, kPieceBytes + 1, kPieceBytes + 22})
    cases.push_back(
        {"a line ending around a piece's end", padded(end - bare), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" of ") +
                 std::to_string(c.answer.size()));
    std::string shown;
    EXPECT_EQ(json::appendIndentedAnswer(c.answer, shown), c.streams);
    FakeAdmin admin;
    admin.on("GET", "/config/", {200, c.answer});
    std::string out = serveText(
        toolCall("export_config", "{}") + "{\"id\":2,\"method\":\"ping\"}\n",
        admin.host());
    std::string want = exportLine(c.answer) + pong;
    EXPECT_EQ(out.size(), want.size());
    EXPECT_TRUE(out == want) << out.substr(0, 200);
  }
}

// An output that fails in the middle of a streamed line: what went out is
// the line's beginning, nothing follows, and the loop ends as after any
// reply not written whole.
TEST(MessageLoop, WriteFailingMidExportEndsWithStatusOne) {
  struct TakesSome : std::streambuf {
    std::string got;
    std::size_t room = 0;
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      got.append(s, take);
      room -= take;
      return static_cast<std::streamsize>(take);
    }
  } takes;
  takes.room = kPieceBytes + kPieceBytes / 2;
  const std::string config = siteConfig(8000);
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, config});
  std::ostream out(&takes);
  std::istringstream in(toolCall("export_config", "{}") +
                        toolCall("export_config", "{}"));
  MCPServer server(NewCaddyClient(admin.host()), out);
  EXPECT_EQ(server.serve(in), 1);
  EXPECT_EQ(takes.got.size(), kPieceBytes + kPieceBytes / 2);
  EXPECT_TRUE(takes.got == exportLine(config).substr(0, takes.got.size()));
  EXPECT_EQ(admin.requests().size(), 1u);
}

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
      toolCall("export_config", "{}") + toolCall("list_sites", "{}") +
          "{\"id\":2,\"method\":\"ping\"}\n",
      {"CADDY_HOST=" + admin.host()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, toolError("out of memory: the call was abandoned") +
                       toolError("GET http://" + admin.host() +
                                 "/config/: out of memory reading the answer") +
                       "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(admin.requests().size(), 2u);
}

// Nothing the first reply does not need is loaded before it: libcurl is
// mapped into the program only when a call first talks to the admin API.
TEST(Binary, LibcurlIsLoadedAtTheFirstExchangeOnly) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    setenv("CADDY_HOST", "127.0.0.1:1", 1);
    execl(ROUTELARK_BINARY, ROUTELARK_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  auto replyTo = [&](const std::string& line) {
    EXPECT_EQ(write(in[1], line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    std::string got;
    char c = 0;
    while (c != '\n' && read(out[0], &c, 1) == 1) got += c;
    return got;
  };
  auto libcurlMapped = [&] {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string text((std::istreambuf_iterator<char>(maps)),
                     std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty());
    return text.find("libcurl") != std::string::npos;
  };
  EXPECT_EQ(replyTo("{\"id\":1,\"method\":\"initialize\"}\n")
                .rfind("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":", 0),
            0u);
  EXPECT_FALSE(libcurlMapped());
  EXPECT_NE(replyTo(toolCall("caddy_status", "{}")).find("Caddy unreachable"),
            std::string::npos);
  EXPECT_TRUE(libcurlMapped());
  close(in[1]);
  close(out[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Binary, EmptyCaddyHostMeansTheDefaultEndpoint) {
  testing::ProcessResult r = runProcess(
      {ROUTELARK_BINARY}, toolCall("caddy_status", "{}"), {"CADDY_HOST="});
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
