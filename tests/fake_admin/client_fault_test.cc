// Admin API answers a real Caddy cannot be made to give: odd statuses, odd
// bodies, slow answers, nothing listening.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client.h"
#include "fake_admin.h"
#include "loopback_server.h"
#include "server.h"

namespace routelark {
namespace {

using testing::Answer;
using testing::FakeAdmin;

// Checks how CaddyClient turns the admin API's answers into values or error texts, by pointing it
// at scripted servers on the loopback address. Table tests start a new server for each case where
// the recorded requests are counted, make the call, then compare the result and the requests seen.
// RawAdmin plays raw bytes and closed connections, TlsServer with TlsFixture covers https, and
// MCPServer runs show the reply a tool's caller gets. Proxy variables live in the process
// environment, which later tests share, so each test that sets them clears them again.
CaddyClient clientFor(
    const FakeAdmin& admin,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  return NewCaddyClient(admin.host(), timeout);
}

// GetConfig accepts an object or null with status 200 and nothing else: any other status, even
// 204, becomes "API error", the status and the body unchanged.
TEST(ClientFaults, GetConfigAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
    std::string want;  // compact value, or the error text
  };
  // The "first value only" case shows two rules at once: bytes after the first JSON value are
  // ignored, and names come out sorted, so b,a becomes a,b.
  const std::vector<Case> cases = {
      {"null is absent", {200, "null\n"}, true, "null"},
      {"first value only",
       {200, "{\"b\":1,\"a\":2}junk"},
       true,
       "{\"a\":2,\"b\":1}"},
      {"array is a decoding error", {200, "[1]"}, false, ""},
      {"empty body is a decoding error", {200, ""}, false, ""},
      {"other status",
       {500, "{\"error\":\"boom\"}\n"},
       false,
       "API error 500: {\"error\":\"boom\"}\n"},
      {"204 is no success", {204, ""}, false, "API error 204: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin admin;
    admin.on("GET", "/config/", c.answer);
    Result<Snapshot> r = clientFor(admin).GetConfig();
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(json::toCompact(r->value), c.want);
    } else if (!c.want.empty()) {
      // The decoding cases leave want empty, which checks only that they fail and leaves their
      // wording open.
      EXPECT_EQ(r.error(), c.want);
    }
    std::vector<testing::Recorded> reqs = admin.requests();
    // Exactly one request: an answer that was received, however odd, is not asked for again.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].contentType, "") << "a GET carries no Content-Type";
  }
}

// Reading below the root differs from GetConfig in two ways: a 400, Caddy's refusal to walk
// through a missing level, counts as absent and gives null, and an array is a valid value.
TEST(ClientFaults, GetConfigAtPathAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"400 is absent",
       {400, "{\"error\":\"invalid traversal\"}"},
       true,
       "null"},
      {"404 is an error", {404, "x"}, false, "API error 404: x"},
      {"null is absent", {200, "null"}, true, "null"},
      {"empty array is present", {200, "[]"}, true, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin admin;
    admin.on("GET", "/config/apps/http/servers/srv0/routes", c.answer);
    Result<Snapshot> r =
        clientFor(admin).GetConfigAtPath("apps/http/servers/srv0/routes");
    ASSERT_EQ(r.ok(), c.ok);
    // One comparison serves both outcomes, since want holds the compact value or the full error
    // text.
    EXPECT_EQ(r.ok() ? json::toCompact(r->value) : r.error(), c.want);
  }
}

// SetConfig tries PATCH, which replaces an existing value, and goes on to PUT only when the
// refusal means that this very path does not exist yet. A 404 is enough for that, even with an
// empty body; a 500 must carry a JSON error member that names this path as missing, or a traversal
// that stopped at it or at one of its parents.
TEST(ClientFaults, SetConfigReplacesOrCreates) {
  const std::string path = "/config/apps/http/servers/srv0/routes";
  struct Case {
    const char* name;
    Answer patch;
    // Where only a PATCH is expected this is 200, so a PUT sent by mistake would succeed and show
    // up as a lost error and an extra method.
    Answer put;
    // The methods expected, in order; the length also fixes the number of requests.
    std::vector<std::string> methods;
    std::string error;  // "" = success
  };
  // The path is compared by whole levels. config/apps/http is a parent of
  // config/apps/http/servers/srv0/routes, so PUT follows; config/apps/ht only starts with the same
  // letters, so its refusal is final. A longer path such as routes/0 is no match either. A 409 or
  // 412 is final whatever its words: after a failed If-Match, a PUT would overwrite the change the
  // guard was there to notice.
  const std::vector<Case> cases = {
      {"patch replaces", {200, ""}, {500, "unused"}, {"PATCH"}, ""},
      {"missing key in new Caddy",
       {404, "{\"error\":\"key does not exist\"}"},
       {200, ""},
       {"PATCH", "PUT"},
       ""},
      {"missing key in 2.6",
       {500,
        "{\"error\":\"[/config/apps/http/servers/srv0/routes] key does not "
        "exist: routes\"}\n"},
       {200, ""},
       {"PATCH", "PUT"},
       ""},
      {"missing key of another path is final",
       {500, "{\"error\":\"[/config/x] key does not exist: routes\"}\n"},
       {200, ""},
       {"PATCH"},
       "API error 500: {\"error\":\"[/config/x] key does not exist: "
       "routes\"}\n"},
      {"missing key of a longer path is final",
       {500,
        "{\"error\":\"[/config/apps/http/servers/srv0/routes/0] key does "
        "not exist: 0\"}"},
       {200, ""},
       {"PATCH"},
       "API error 500: {\"error\":\"[/config/apps/http/servers/srv0/routes/"
       "0] key does not exist: 0\"}"},
      {"the words alone are no refusal of this path",
       {500,
        "{\"error\":\"loading new config: key does not exist; invalid "
        "traversal path\"}"},
       {200, ""},
       {"PATCH"},
       "API error 500: {\"error\":\"loading new config: key does not exist; "
       "invalid traversal path\"}"},
      {"the words outside an error member",
       {500, "[/config/apps/http/servers/srv0/routes] key does not exist"},
       {200, ""},
       {"PATCH"},
       "API error 500: [/config/apps/http/servers/srv0/routes] key does not "
       "exist"},
      {"409 is no missing key",
       {409,
        "{\"error\":\"[/config/apps/http/servers/srv0/routes] key does not "
        "exist: routes\"}"},
       {200, ""},
       {"PATCH"},
       "API error 409: {\"error\":\"[/config/apps/http/servers/srv0/routes] "
       "key does not exist: routes\"}"},
      {"missing parent level",
       {500, "{\"error\":\"invalid traversal path at: config/apps/http\"}\n"},
       {200, ""},
       {"PATCH", "PUT"},
       ""},
      {"traversal stopped at the path itself",
       {500,
        "{\"error\":\"invalid traversal path at: "
        "config/apps/http/servers/srv0/routes\"}"},
       {200, ""},
       {"PATCH", "PUT"},
       ""},
      {"traversal of another path is final",
       {500, "{\"error\":\"invalid traversal path at: config/apps/tls\"}"},
       {200, ""},
       {"PATCH"},
       "API error 500: {\"error\":\"invalid traversal path at: "
       "config/apps/tls\"}"},
      {"traversal at a name that only starts the same",
       {500, "{\"error\":\"invalid traversal path at: config/apps/ht\"}"},
       {200, ""},
       {"PATCH"},
       "API error 500: {\"error\":\"invalid traversal path at: "
       "config/apps/ht\"}"},
      {"other refusal is final",
       {500, "loading new config: bad"},
       {200, ""},
       {"PATCH"},
       "API error 500: loading new config: bad"},
      {"precondition failed is final",
       {412, "{\"error\":\"If-Match header did not match\"}"},
       {200, ""},
       {"PATCH"},
       "API error 412: {\"error\":\"If-Match header did not match\"}"},
      {"put 204 is no success",
       {404, ""},
       {204, ""},
       {"PATCH", "PUT"},
       "API error 204: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin admin;
    admin.on("PATCH", path, c.patch);
    admin.on("PUT", path, c.put);
    // The last argument is the ETag guard; it must arrive as If-Match with its own quotes, which
    // belong to the value.
    Status s = clientFor(admin).SetConfig(
        "apps/http/servers/srv0/routes",
        json::parse("[{\"a\":\"<&>\"}]").value(), "\"/config/ 1234abcd\"");
    // Success and failure share one comparison: a successful Status is mapped to "", the table's
    // mark for success.
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
    std::vector<testing::Recorded> reqs = admin.requests();
    ASSERT_EQ(reqs.size(), c.methods.size());
    // The PUT must repeat the PATCH's body, content type and guard; without If-Match the second
    // request would write unguarded.
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, c.methods[i]);
      EXPECT_EQ(reqs[i].contentType, "application/json");
      EXPECT_EQ(reqs[i].body, "[{\"a\":\"\\u003c\\u0026\\u003e\"}]");
      EXPECT_EQ(reqs[i].ifMatch, "\"/config/ 1234abcd\"");
    }
  }
}

// Caddy names the path decoded in its refusals.
TEST(ClientFaults, MissingKeyOfAnEscapedPath) {
  // The client is given "a%20b" but the refusal says "a b". It must decode its own path before
  // comparing; otherwise the refusal would seem to concern another path and no PUT would follow.
  FakeAdmin admin;
  const std::string path = "/config/apps/http/servers/a b/routes";  // decoded
  admin.on("PATCH", path,
           {500,
            "{\"error\":\"[/config/apps/http/servers/a b/routes] key does not "
            "exist: routes\"}\n"});
  admin.on("PUT", path, {200, ""});
  Status s = clientFor(admin).SetConfig("apps/http/servers/a%20b/routes",
                                        json::Value::array());
  EXPECT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(admin.requests().size(), 2u);
  EXPECT_EQ(admin.requests()[1].method, "PUT");
}

// libcurl by itself adds "Expect: 100-continue" to large bodies and then waits for an interim
// answer before it sends them.
TEST(ClientFaults, LargeBodyWithoutExpectHeader) {
  FakeAdmin admin;
  admin.on("PATCH", "/config/x", {200, ""});
  // 2 << 20 is 2097152 characters, so the body is over 2 MiB with its quotes.
  json::Value big(std::string(2 << 20, 'a'));
  ASSERT_TRUE(clientFor(admin).SetConfig("x", big).ok());
  ASSERT_EQ(admin.requests().size(), 1u);
  EXPECT_FALSE(admin.requests()[0].hasExpect);
  EXPECT_EQ(admin.requests()[0].ifMatch, "") << "no precondition unless asked";
}

TEST(ClientFaults, AdaptSendsTheCaddyfileAsIs) {
  FakeAdmin admin;
  // onNth scripts the answers by position: request 0 succeeds and request 1 is refused, both on
  // the same path and client.
  admin.onNth("POST", "/adapt", 0, {200, "{\"result\":{\"a\":\"<\"}}"});
  admin.onNth("POST", "/adapt", 1,
              {400, "adapting config using caddyfile adapter: x\n"});
  CaddyClient c = clientFor(admin);
  // An empty Caddyfile is sent as an empty body and left to Caddy to judge, not refused
  // beforehand.
  Result<json::Value> ok = c.AdaptCaddyfile("");
  ASSERT_TRUE(ok.ok());
  // The whole answer is returned with its "result" wrapper; "<" is escaped only on being written
  // out again.
  EXPECT_EQ(json::toCompact(*ok), "{\"result\":{\"a\":\"\\u003c\"}}");
  Result<json::Value> bad = c.AdaptCaddyfile("site.test {\n}\n");
  ASSERT_FALSE(bad.ok());
  // The body follows the prefix unchanged, including its final newline, and the prefix differs
  // from the "API error" of the config calls.
  EXPECT_EQ(bad.error(),
            "adapt error 400: adapting config using caddyfile adapter: x\n");
  std::vector<testing::Recorded> reqs = admin.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].contentType, "text/caddyfile");
  EXPECT_EQ(reqs[1].body, "site.test {\n}\n");
}

// Only the status decides: the body of a 200 is ignored, and the body of the 400 becomes the
// reason after "validation failed: ".
TEST(ClientFaults, ValidateStatuses) {
  FakeAdmin admin;
  admin.onNth("POST", "/validate", 0, {200, "ignored"});
  admin.onNth("POST", "/validate", 1, {400, "bad config\n"});
  CaddyClient c = clientFor(admin);
  // A default-built Value is null and travels as the four bytes "null", not as an empty body.
  EXPECT_TRUE(c.ValidateConfig(json::Value()).ok());
  Status s = c.ValidateConfig(json::parse("{\"apps\":{}}").value());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "validation failed: bad config\n");
  std::vector<testing::Recorded> reqs = admin.requests();
  EXPECT_EQ(reqs[0].body, "null");
  EXPECT_EQ(reqs[1].body, "{\"apps\":{}}");
}

// The 404 says that there is no /validate endpoint, so the client looks for a caddy command; only
// when that is missing too does it give up with this text.
TEST(ClientFaults, ValidateWithoutEndpointOrCommand) {
  FakeAdmin admin;
  admin.on("POST", "/validate", {404, "404 page not found\n"});
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // A folder that does not exist hides any caddy installed on the machine running the tests.
  setenv("PATH", "/nonexistent", 1);
  Status s = clientFor(admin).ValidateConfig(json::Value());
  // Put back before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the bad PATH to later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "validation is not possible: the admin API has no /validate "
            "endpoint and no "
            "caddy command was found on PATH");
}

TEST(ClientFaults, StopNeedsPostAndReportsRefusal) {
  FakeAdmin admin;
  admin.onNth("POST", "/stop", 0, {200, ""});
  // The second call meets a 405, whose body must reach the caller as it is.
  admin.onNth("POST", "/stop", 1,
              {405, "{\"error\":\"method not allowed\"}\n"});
  CaddyClient c = clientFor(admin);
  EXPECT_TRUE(c.Stop().ok());
  Status s = c.Stop();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "API error 405: {\"error\":\"method not allowed\"}\n");
  // Stop is a POST without a body, so it names no content type.
  EXPECT_EQ(admin.requests()[0].contentType, "");
}

TEST(ClientFaults, SlowAnswerHitsTheTimeLimit) {
  FakeAdmin admin;
  // The fourth field is the delay in milliseconds: the answer comes after 1500 ms, well past the
  // client's limit of 200 ms.
  admin.on("GET", "/config/", {200, "{}", "", 1500});
  Result<Snapshot> r =
      clientFor(admin, std::chrono::milliseconds(200)).GetConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("GET http://" + admin.host() + "/config/: "),
            std::string::npos);
  // Without its first letter the pattern matches both "Timed out" and "timed out".
  EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
}

TEST(ClientFaults, NothingListening) {
  int port = testing::freePort();
  CaddyClient c = NewCaddyClient("127.0.0.1:" + std::to_string(port));
  Status s = c.Stop();
  ASSERT_FALSE(s.ok());
  // rfind with position 0 tests the beginning only: method and full URL are fixed, while the
  // reason after them is left open.
  EXPECT_EQ(s.error().rfind(
                "POST http://127.0.0.1:" + std::to_string(port) + "/stop: ", 0),
            0u)
      << s.error();
}

TEST(ClientFaults, UnixSocketErrorsNameTheSocket) {
  struct Case {
    const char* name;
    std::string host;
    std::string want;
  };
  // The address is "unix/" followed by an absolute path, hence the double slash. A missing file
  // and a path without a listener give different system errors, and each gets its own hint;
  // connecting to /dev/null, which is no socket, is refused like a socket nobody serves.
  const std::vector<Case> cases = {
      {"missing socket file", "unix//nonexistent/admin.sock",
       "POST /stop via unix//nonexistent/admin.sock: cannot connect to the "
       "socket: No such file or directory (is Caddy's admin API listening on "
       "this socket?)"},
      {"not a socket", "unix//dev/null",
       "POST /stop via unix//dev/null: cannot connect to the socket: "
       "Connection refused (nothing listens on it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = NewCaddyClient(c.host).Stop();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.want);
  }
}

// A proxy from the environment never sees a socket's exchanges either.
TEST(ClientFaults, UnixSocketNeverGoesThroughAProxy) {
  // The proxy would answer with a valid object, so a request that strayed there would make the
  // read succeed as well as being recorded.
  FakeAdmin proxy;
  proxy.on("GET", "/config/", {200, "{\"via\":\"proxy\"}"});
  setenv("http_proxy", ("http://" + proxy.host()).c_str(), 1);
  Result<Snapshot> r =
      NewCaddyClient("unix//nonexistent/admin.sock").GetConfig();
  // Cleared before the checks, so the variable is gone even if a later ASSERT in its place returns
  // early.
  unsetenv("http_proxy");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(proxy.requests().empty());
}

// Both servers answer the same path with different bodies, so the value read tells which one was
// asked.
TEST(ClientFaults, LoopbackAdminNeverGoesThroughAProxy) {
  FakeAdmin admin, proxy;
  admin.on("GET", "/config/", {200, "{}"});
  proxy.on("GET", "/config/", {200, "{\"via\":\"proxy\"}"});
  setenv("http_proxy", ("http://" + proxy.host()).c_str(), 1);
  // libcurl heeds only the lower-case name for plain HTTP; setting both covers any other reader of
  // the environment.
  setenv("HTTP_PROXY", ("http://" + proxy.host()).c_str(), 1);
  Result<Snapshot> r = clientFor(admin).GetConfig();
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::toCompact(r->value), "{}");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ClientFaults, AnswerOverTheCapEndsTheExchange) {
  // 64 << 10 is 65536, the number expected in the error text below.
  constexpr std::size_t kCap = 64 << 10;
  // The text around the x's takes 8 bytes, six in front and two behind, so kCap - 8 of them fill
  // the cap exactly.
  const std::string atCap =
      "{\"a\":\"" + std::string(kCap - 8, 'x') + "\"}";  // kCap bytes
  ASSERT_EQ(atCap.size(), kCap);
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
  };
  // After the status and body come the ETag, the delay, a flag for a body that never ends, and a
  // false declared length. The cap is inclusive: 65536 bytes pass and one more, even a trailing
  // space, is refused. A body without end shows that bytes are counted as they arrive, and a
  // declared length over the cap is enough for a refusal although only two bytes exist.
  const std::vector<Case> cases = {
      {"without end", {200, "{\"a\":\"", "", 0, true}, false},
      {"declared too long", {200, "{}", "", 0, false, kCap + 1}, false},
      {"one byte over", {200, atCap + " "}, false},
      {"at the cap", {200, atCap}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin admin;
    admin.on("GET", "/config/", c.answer);
    CaddyClient client = clientFor(admin);
    // Replaces the client's transport to get a small cap. The 5 s limit is long enough that the
    // endless body is ended by the cap and not by time.
    client.transport =
        std::make_unique<HttpClient>(std::chrono::milliseconds(5000), kCap);
    Result<Snapshot> r = client.GetConfig();
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (!c.ok) {
      EXPECT_EQ(r.error(), "GET http://" + admin.host() +
                               "/config/: the answer is larger than 65536 "
                               "bytes");
    }
  }
}

// The default cap is 512 MiB; a declared length past it is refused before
// any of the body is read.
TEST(ClientFaults, DefaultCapIs512MiB) {
  // 512 << 20 is 536870912 bytes; the arithmetic is done in size_t.
  EXPECT_EQ(kMaxAnswerBytes, std::size_t{512} << 20);
  EXPECT_EQ(HttpClient(kAdminTimeout).maxAnswerBytes(), kMaxAnswerBytes);
  FakeAdmin admin;
  // Declares one byte more than the cap but holds only "{}", so the test needs no memory for a
  // large answer.
  admin.on("GET", "/config/",
           {200, "{}", "", 0, false, (std::size_t{512} << 20) + 1});
  Result<Snapshot> r = clientFor(admin).GetConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "GET http://" + admin.host() +
                           "/config/: the answer is larger than 512 MiB");
}

// One tool call hits the cap, then a ping follows on the same input: the ping's reply proves that
// the server survives an oversized answer.
TEST(ClientFaults, AnswerOverTheCapIsAToolErrorAndTheLoopGoesOn) {
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, "{", "", 0, true});
  CaddyClient client = clientFor(admin);
  // A cap of a whole number of MiB is named in that unit, "1 MiB", whereas the 65536 above is
  // given in bytes.
  client.transport =
      std::make_unique<HttpClient>(std::chrono::milliseconds(5000), 1 << 20);
  std::istringstream in(
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
      "\"export_config\"}}\n{\"id\":2,\"method\":\"ping\"}\n");
  std::ostringstream out;
  MCPServer server(std::move(client), out);
  // serve returns 0 once the input has ended, even though one of the calls failed.
  EXPECT_EQ(server.serve(in), 0);
  EXPECT_EQ(out.str(),
            "{\"error\":{\"code\":-32000,\"message\":\"GET http://" +
                admin.host() +
                "/config/: the answer is larger than 1 MiB\"},\"id\":1,"
                "\"jsonrpc\":\"2.0\"}\n{\"id\":2,\"jsonrpc\":\"2.0\","
                "\"result\":{}}\n");
}

TEST(ClientFaults, EtagFromAHeaderIsKept) {
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, "{}", "\"/config/ deadbeef\""});
  Result<Snapshot> r = clientFor(admin).GetConfig();
  ASSERT_TRUE(r.ok());
  // The quotes are part of an ETag and stay, since the value is sent back unchanged as If-Match.
  EXPECT_EQ(r->etag, "\"/config/ deadbeef\"");
}

// libcurl hands over the headers of interim answers too: an ETag there must
// never become the write's guard, so a write after such a read is sent
// unguarded or guarded by the final answer's own ETag.
TEST(ClientFaults, InterimAnswerHeadersAreNeverUsed) {
  // A configuration in which a.test already proxies to up:1, so that update_upstream finds a site
  // to change and really writes.
  const std::string site =
      "{\"apps\":{\"http\":{\"servers\":{\"srv0\":{\"routes\":[{"
      "\"handle\":[{\"handler\":\"reverse_proxy\",\"upstreams\":[{"
      "\"dial\":\"up:1\"}]}],\"match\":[{\"host\":[\"a.test\"]}]}]}}}}}";
  struct Case {
    const char* name;
    const char* interim;
    const char* finalEtag;  // "" when the final answer has none
  };
  const Case cases[] = {
      {"early hints",
       "HTTP/1.1 103 Early Hints\r\nEtag: \"/config/ early\"\r\n", ""},
      {"continue", "HTTP/1.1 100 Continue\r\nETag: \"/config/ early\"\r\n", ""},
      {"final wins", "HTTP/1.1 103 Early Hints\r\nEtag: \"/config/ early\"\r\n",
       "\"/config/ final\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The interim text ends its last header line; the added CRLF is the blank line that closes the
    // interim answer, and the final status line follows on the same connection.
    std::string answer = std::string(c.interim) +
                         "\r\nHTTP/1.1 200 OK\r\nContent-Type: "
                         "application/json\r\n";
    // Without a final ETag the header is left out entirely, not sent empty.
    if (*c.finalEtag != '\0')
      answer += "Etag: " + std::string(c.finalEtag) + "\r\n";
    answer +=
        "Content-Length: " + std::to_string(site.size()) + "\r\n\r\n" + site;
    // Given a single text, this server plays it for every request, including the write.
    testing::RawAdmin admin(answer);
    Result<Snapshot> read = NewCaddyClient(admin.host()).GetConfig();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->etag, c.finalEtag);

    std::istringstream in(
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
        "\"update_upstream\",\"arguments\":{\"domain\":\"a.test\","
        "\"upstream\":\"up:2\"}}}\n");
    std::ostringstream out;
    MCPServer server(NewCaddyClient(admin.host()), out);
    server.serve(in);
    std::vector<std::string> reqs = admin.requests();
    // The direct read above is request 0; the tool's own read and write are 1 and 2, so the write
    // is at index 2.
    ASSERT_EQ(reqs.size(), 3u) << out.str();
    const std::string& write = reqs[2];
    ASSERT_EQ(write.rfind("PATCH ", 0), 0u) << write;
    EXPECT_EQ(write.find("early"), std::string::npos) << write;
    if (*c.finalEtag != '\0') {
      EXPECT_NE(write.find("If-Match: " + std::string(c.finalEtag)),
                std::string::npos)
          << write;
    } else {
      // With no ETag in the final answer the write goes out with no guard at all, not with an
      // empty one.
      EXPECT_EQ(write.find("If-Match"), std::string::npos) << write;
    }
  }
}

// Caddy closes unanswered a connection its old admin server took while a
// change swapped it: a read that got nothing back goes once more on a new
// connection, and a write never does, since it may have been applied.
TEST(ClientFaults, ReadClosedUnansweredGoesOnceMore) {
  // Content-Length is 3 because the body is "{}" and a newline.
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 3\r\n\r\n{}\n";
  struct Case {
    const char* name;
    // One entry per connection, in order; "" closes it without an answer.
    std::vector<std::string> answers;
    const char* method;
    bool wantOk;
    std::size_t wantRequests;
  };
  // Two empty answers use up the single extra try, so the good third one is never reached and the
  // count stays at 2. The write stops at 1 although a good answer was waiting.
  const std::vector<Case> cases = {
      {"read, closed once", {"", ok}, "GET", true, 2},
      {"read, closed twice", {"", "", ok}, "GET", false, 2},
      {"write, closed once", {"", ok}, "PATCH", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawAdmin admin(c.answers);
    CaddyClient client = NewCaddyClient(admin.host());
    std::string body = "{}";
    // Calls doRequest directly, so that only the method differs between the cases; a GET passes a
    // null body.
    Result<Response> r = client.doRequest(
        c.method, "/config/", c.method == std::string("GET") ? nullptr : &body,
        "application/json");
    EXPECT_EQ(r.ok(), c.wantOk) << (r.ok() ? "" : r.error());
    if (!r.ok()) {
      // This is libcurl's text for a connection closed before any byte of an answer, which tells
      // it from a refused connection or a timeout.
      EXPECT_NE(r.error().find("Empty reply from server"), std::string::npos)
          << r.error();
    }
    EXPECT_EQ(admin.requests().size(), c.wantRequests);
  }
}

// libcurl sends a request again on a new connection when the reused one
// it went on closes unanswered: a write must never go twice, since the
// first may have been applied. The GET leaves its connection open, and the
// admin API closes the next request's connection unanswered.
TEST(ClientFaults, WriteClosedUnansweredIsSentOnce) {
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 3\r\n\r\n{}\n";
  for (const char* method : {"PATCH", "PUT", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // The first answer serves the GET and, with true, its connection stays open for reuse; "" then
    // closes the write unanswered. The last answer is a trap: a repeated write would receive it
    // and succeed.
    testing::RawAdmin admin({ok, "", ok}, true);
    CaddyClient client = NewCaddyClient(admin.host());
    // Needed to leave a connection in the client's pool; on a fresh connection libcurl's own
    // repeat would not come into play.
    ASSERT_TRUE(client.GetConfig().ok());
    std::string body = "{}";
    Result<Response> r =
        client.doRequest(method, "/config/apps", &body, "application/json");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Empty reply from server"), std::string::npos)
        << r.error();
    std::vector<std::string> seen = admin.requests();
    // The GET and one write. A third entry would be the same write sent a second time.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].rfind(std::string(method) + " /config/apps", 0), 0u);
  }
}

// A TLS file that is no regular file is refused at once, naming its
// variable: a FIFO without a writer would block a plain open() for good.
TEST(ClientFaults, TlsFilesMustBeRegularFiles) {
  std::string dir = ::testing::TempDir() + "tls-files";
  std::filesystem::create_directories(dir);
  std::string fifo = dir + "/fifo.pem", pem = dir + "/file.pem";
  // TempDir outlives a run, and mkfifo fails if the name exists.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The text is no PEM, which does not matter: the kind of file is refused before the contents are
  // needed.
  std::ofstream(pem) << "not used\n";
  struct Case {
    std::string path;
    const char* kind;
  };
  const Case odd[] = {
      {fifo, "a FIFO"}, {dir, "a directory"}, {"/dev/null", "a device"}};
  for (const Case& c : odd) {
    // Puts the odd path into one of the three settings at a time and leaves the others regular, so
    // the error must name the right variable.
    for (int which = 0; which < 3; ++which) {
      TlsFiles files{pem, pem, pem};
      // slot and variable run in the same order; which indexes both, so they must be changed
      // together.
      std::string* slot[] = {&files.clientCert, &files.clientKey,
                             &files.caCert};
      const char* variable[] = {"CADDY_CLIENT_CERT", "CADDY_CLIENT_KEY",
                                "CADDY_CA_CERT"};
      *slot[which] = c.path;
      SCOPED_TRACE(std::string(variable[which]) + " " + c.path);
      // The port comes from freePort and no server is started on it, so an error about the file
      // and not the connection shows that the files are checked first.
      Result<Snapshot> r =
          NewCaddyClient(
              "https://127.0.0.1:" + std::to_string(testing::freePort()), files,
              std::chrono::milliseconds(2000))
              .GetConfig();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), std::string(variable[which]) + ": " + c.path +
                               " is " + c.kind + ", not a regular file");
    }
  }
  unlink(fifo.c_str());
}

// A TLS server on 127.0.0.1 with the certificate and key given, answering
// every GET with {}; with `clientCa`, it takes only client certificates that
// CA signed.
class TlsServer {
 public:
  // Binds before the thread starts, so host() knows the port at once, then waits until the server
  // runs, so that neither a request nor the destructor's stop() can come too early. A null CA path
  // means that no client certificate is asked for.
  TlsServer(const std::string& cert, const std::string& key,
            const std::string& clientCa = "")
      : svr_(cert.c_str(), key.c_str(),
             clientCa.empty() ? nullptr : clientCa.c_str()) {
    svr_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind return, which lets join() finish; destroying a thread that is
  // still joinable would end the whole program.
  ~TlsServer() {
    svr_.stop();
    thread_.join();
  }
  std::string host() const {
    return "https://127.0.0.1:" + std::to_string(port_);
  }

 private:
  httplib::SSLServer svr_;
  int port_ = 0;
  std::thread thread_;
};

// A scratch CA and server certificates for 127.0.0.1 that it signed: one
// valid now, one expired, one valid only from a future date; a client
// certificate it signed; and another CA.
struct TlsFixture {
  // One folder a test: ctest runs the tests side by side.
  std::string dir =
      ::testing::TempDir() + "tls-" +
      ::testing::UnitTest::GetInstance()->current_test_info()->name();

  // The ASSERT leaves only this function, so make() would carry on with the next command; callers
  // wrap make() in ASSERT_NO_FATAL_FAILURE to stop there. argv needs at least two entries, because
  // the message names the subcommand argv[1].
  void run(const std::vector<std::string>& argv) {
    testing::ProcessResult r = testing::runProcess(argv, "");
    ASSERT_EQ(r.exitCode, 0) << argv[1] << ": " << r.err;
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }

  // Builds everything in one order: first the two self-signed CAs, then the server's key and
  // request, then the CA's bookkeeping files, and only then the certificates, since "openssl ca"
  // needs all of these.
  void make() {
    // Clears an earlier run, whose index and serial number would carry over into this one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string openssl = "/usr/bin/openssl";
    // -nodes leaves the keys without a passphrase; otherwise openssl would stop and ask for one.
    run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
         "/CN=scratch CA", "-keyout", at("ca.key"), "-out", at("ca.crt")});
    run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
         "/CN=other CA", "-keyout", at("other.key"), "-out", at("other.crt")});
    // One key and one request serve all three server certificates, which differ only in dates, so
    // server.key fits each of them.
    run({openssl, "req", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
         "-keyout", at("server.key"), "-out", at("server.csr")});
    // The database "openssl ca" keeps of what it has signed; it must exist but may start empty.
    std::ofstream(at("index.txt")).flush();
    std::ofstream(at("ca.cnf"))
        << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << at("index.txt")
        << "\nnew_certs_dir=" << dir << "\nserial=" << at("serial")
        << "\ndefault_md=sha256\npolicy=p\nunique_subject=no\n"
           "x509_extensions=x\n[p]\ncommonName=supplied\n"
           "[x]\nsubjectAltName=IP:127.0.0.1\n";
    std::ofstream(at("serial")) << "01\n";
    // Dates are year, month, day, time and Z for UTC: 20200201000000Z is midnight on 1 February
    // 2020. "openssl ca" is used for these because it takes explicit start and end dates, which
    // makes a certificate already expired or not yet valid.
    const std::pair<const char*, std::pair<const char*, const char*>> dates[] =
        {{"valid.crt", {"20200101000000Z", "20991231000000Z"}},
         {"expired.crt", {"20200101000000Z", "20200201000000Z"}},
         {"future.crt", {"20980101000000Z", "20990101000000Z"}}};
    for (const auto& [name, span] : dates)
      run({openssl, "ca", "-batch", "-notext", "-config", at("ca.cnf"), "-cert",
           at("ca.crt"), "-keyfile", at("ca.key"), "-in", at("server.csr"),
           "-out", at(name), "-startdate", span.first, "-enddate",
           span.second});
    // A client certificate the CA signed.
    run({openssl, "req", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=client",
         "-keyout", at("client.key"), "-out", at("client.csr")});
    run({openssl, "ca", "-batch", "-notext", "-config", at("ca.cnf"), "-cert",
         at("ca.crt"), "-keyfile", at("ca.key"), "-in", at("client.csr"),
         "-out", at("client.crt"), "-days", "2"});
  }
};

// Each TLS failure is named by its cause: a server that speaks no TLS, a
// certificate out of its dates (with them), one signed by another CA.
TEST(ClientFaults, TlsHintsNameTheCause) {
  TlsFixture f;
  ASSERT_NO_FATAL_FAILURE(f.make());
  FakeAdmin plain;
  plain.on("GET", "/config/", {200, "{}"});
  struct Case {
    const char* name;
    const char* cert;  // the server's; null for the plain HTTP one
    std::string ca;
    std::vector<std::string> hint;  // pieces, in order; none: it works
  };
  // The dates in the hints are those TlsFixture gave the certificates, as OpenSSL prints them,
  // with a one-digit day padded by a second space; a change there must be repeated here. In the
  // last case the server is the valid one and only the CA the client trusts is different.
  const Case cases[] = {
      {"valid", "valid.crt", f.at("ca.crt"), {}},
      {"plain HTTP named https://",
       nullptr,
       f.at("ca.crt"),
       {"(the admin endpoint does not speak TLS: use http:// or Caddy's "
        "remote admin port)"}},
      {"expired",
       "expired.crt",
       f.at("ca.crt"),
       {"certificate has expired",
        "(Caddy's certificate has expired (valid from Jan  1 00:00:00 2020 "
        "GMT until Feb  1 00:00:00 2020 GMT): check this machine's clock, or "
        "renew it)"}},
      {"not yet valid",
       "future.crt",
       f.at("ca.crt"),
       {"(Caddy's certificate is not valid yet (valid from Jan  1 00:00:00 "
        "2098 GMT until Jan  1 00:00:00 2099 GMT): check this machine's "
        "clock)"}},
      {"another CA",
       "valid.crt",
       f.at("other.crt"),
       {"(Caddy's certificate is not trusted by CADDY_CA_CERT " +
        f.at("other.crt") + ")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TlsServer> server;
    // Starts as the plain HTTP server under an https address; a case with a certificate replaces
    // it by a real TLS server.
    std::string host = "https://" + plain.host();
    if (c.cert != nullptr) {
      server = std::make_unique<TlsServer>(f.at(c.cert), f.at("server.key"));
      host = server->host();
    }
    Result<Snapshot> r = NewCaddyClient(host, TlsFiles{"", "", c.ca},
                                        std::chrono::milliseconds(5000))
                             .GetConfig();
    if (c.hint.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The pieces must appear in this order, the library's own reason before the hint in
    // parentheses; text between them is free.
    testing::expectInOrder(r.error(), c.hint);
    // No client certificate is set in these cases, yet the cause is the server's side, so the hint
    // must not send the user after one.
    EXPECT_EQ(r.error().find("client certificate"), std::string::npos)
        << r.error();
  }
  EXPECT_TRUE(plain.requests().empty()) << "nothing was sent in clear";
}

// A server that takes only client certificates its CA signed: none, or
// another one, is named as such.
TEST(ClientFaults, ClientCertificateHintsNameTheCause) {
  TlsFixture f;
  ASSERT_NO_FATAL_FAILURE(f.make());
  // The third argument turns on the check of client certificates against the scratch CA.
  TlsServer server(f.at("valid.crt"), f.at("server.key"), f.at("ca.crt"));
  struct Case {
    const char* name;
    std::string cert, key, hint;  // hint "": it works
  };
  // The other CA's own certificate stands for a wrong client certificate: it has a matching key
  // and can be presented, but the server's CA did not sign it.
  const Case cases[] = {
      {"signed by the CA", f.at("client.crt"), f.at("client.key"), ""},
      {"none", "", "",
       "(Caddy's remote admin needs a client certificate: set "
       "CADDY_CLIENT_CERT and CADDY_CLIENT_KEY)"},
      {"another one", f.at("other.crt"), f.at("other.key"),
       "(is the client certificate " + f.at("other.crt") +
           " one that Caddy's admin.remote access_control lists?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Snapshot> r =
        NewCaddyClient(server.host(), TlsFiles{c.cert, c.key, f.at("ca.crt")},
                       std::chrono::milliseconds(5000))
            .GetConfig();
    if (c.hint.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.hint), std::string::npos) << r.error();
  }
}

// CADDY_HOST with a user name or password: every call is the same error,
// which never repeats the secret, and nothing is sent anywhere.
TEST(ClientFaults, UserInformationInTheHostIsRefusedAtEveryCall) {
  FakeAdmin admin, proxy;
  admin.on("GET", "/config/", {200, "{}"});
  // Set so that a request leaving through a proxy would be recorded too, not only one sent
  // straight to the admin address.
  setenv("http_proxy", ("http://" + proxy.host()).c_str(), 1);
  // The three forms are a name with a password, an empty name before "@", and the same secret
  // behind a scheme; the bare "@" shows that the sign alone is enough for the refusal.
  const std::string hosts[] = {"user:s3cret@" + admin.host(),
                               "@" + admin.host(),
                               "http://user:s3cret@" + admin.host()};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    // Two different tools are called on one server: the refusal belongs to the client, so it must
    // not depend on the tool or wear off after the first call.
    std::istringstream in(
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
        "\"list_sites\"}}\n{\"id\":2,\"method\":\"tools/call\",\"params\":"
        "{\"name\":\"export_config\"}}\n");
    std::ostringstream out;
    MCPServer server(NewCaddyClient(host), out);
    server.serve(in);
    // Turned into a JSON string the way the reply writer does it, so any escaped characters match.
    std::string refused = json::toCompact(json::Value(kUserInfoRefused));
    std::string error =
        "{\"error\":{\"code\":-32000,\"message\":" + refused + "},\"id\":";
    EXPECT_EQ(out.str(), error + "1,\"jsonrpc\":\"2.0\"}\n" + error +
                             "2,\"jsonrpc\":\"2.0\"}\n");
    EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
  }
  unsetenv("http_proxy");
  EXPECT_TRUE(admin.requests().empty());
  EXPECT_TRUE(proxy.requests().empty());
}

// Every spelling of the local machine libcurl takes goes direct, with the
// proxy in either variable; another name goes through the proxy, which
// shows the proxy is in play.
TEST(ClientFaults, EveryLoopbackFormBypassesTheProxy) {
  FakeAdmin proxy;
  proxy.on("GET", "/config/", {200, "{\"via\":\"proxy\"}"});
  // No server is started on this port, so direct calls fail as well. That is expected: only
  // whether the proxy saw a request is judged.
  std::string port = std::to_string(testing::freePort());
  struct Case {
    std::string host;
    bool direct;
  };
  const Case cases[] = {
      {"localhost:" + port, true},
      {"localhost.:" + port, true},
      {"LocalHost:" + port, true},
      {"a.localhost:" + port, true},
      {"a.b.localhost.:" + port, true},
      {"127.0.0.1:" + port, true},
      {"127.255.0.9:" + port, true},
      {"[::1]:" + port, true},
      {"[0:0::1]:" + port, true},
      {"[::ffff:127.0.0.1]:" + port, true},
      {"127.1:" + port, true},
      {"2130706433:" + port, true},
      {"0x7f000001:" + port, true},
      {"0177.0.0.1:" + port, true},
      {"0x7F.1:" + port, true},
      {"017700000001:" + port, true},
      {"http://127.0.0.1:" + port, true},
      {"admin.test:" + port, false},
      {"127.example.test:" + port, false},
      {"localhost.test:" + port, false},
      {"128.0.0.1:" + port, false},
      {"2147483649:" + port, false},
  };
  // all_proxy is libcurl's fallback for any scheme, so bypassing http_proxy alone would not be
  // enough.
  for (const char* variable : {"http_proxy", "all_proxy"}) {
    setenv(variable, ("http://" + proxy.host()).c_str(), 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(variable) + " " + c.host);
      // The proxy's list grows over the whole test, so a case is judged by whether the count rose
      // during its own call.
      std::size_t before = proxy.requests().size();
      Result<Snapshot> r =
          NewCaddyClient(c.host, std::chrono::milliseconds(2000)).GetConfig();
      bool viaProxy = proxy.requests().size() > before;
      EXPECT_EQ(viaProxy, !c.direct) << (r.ok() ? "" : r.error());
    }
    unsetenv(variable);
  }
}

// Caddy's socket address with a file mode: the mode is Caddy's, the path is
// the socket.
TEST(ClientFaults, SocketModeSuffixIsCaddys) {
  struct Case {
    const char* host;
    const char* socket;
  };
  // Only "|" followed by octal digits at the end is a mode and is cut off, with or without the
  // leading zero. In "a|b.sock" the bar belongs to the file name and stays.
  const Case cases[] = {
      {"unix//nonexistent/admin.sock|0660", "/nonexistent/admin.sock"},
      {"unix//nonexistent/admin.sock|600", "/nonexistent/admin.sock"},
      {"unix//nonexistent/admin.sock", "/nonexistent/admin.sock"},
      {"unix//nonexistent/a|b.sock", "/nonexistent/a|b.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Result<Snapshot> r = NewCaddyClient(c.host).GetConfig();
    ASSERT_FALSE(r.ok());
    // The paths do not exist, so the connection error is a means to see which path was tried; the
    // reason after the prefix is not compared.
    EXPECT_EQ(r.error().rfind("GET /config/ via unix/" + std::string(c.socket) +
                                  ": cannot connect to the socket: ",
                              0),
              0u)
        << r.error();
  }
}

// Through the handlers: error bodies reach the client intact, invalid UTF-8
// as \ufffd, and caddy_status turns every failure into a text.
TEST(ClientFaults, ErrorTextsThroughTheProtocol) {
  FakeAdmin admin;
  // The byte FF occurs nowhere in valid UTF-8, so it cannot go into a JSON reply as it is; it
  // comes out as the replacement character, escaped.
  admin.on("GET", "/config/", {500, "bad \xFF byte"});
  std::istringstream in(
      "{\"id\":1,\"method\":\"tools/"
      "call\",\"params\":{\"name\":\"export_config\"}}\n"
      "{\"id\":2,\"method\":\"tools/"
      "call\",\"params\":{\"name\":\"caddy_status\"}}\n");
  std::ostringstream out;
  MCPServer server(clientFor(admin), out);
  server.serve(in);
  // The same failure twice: export_config gives a JSON-RPC error with code -32000, while
  // caddy_status gives a normal result whose text tells of it.
  EXPECT_EQ(
      out.str(),
      "{\"error\":{\"code\":-32000,\"message\":\"API error 500: bad \\ufffd "
      "byte\"},"
      "\"id\":1,\"jsonrpc\":\"2.0\"}\n"
      "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":"
      "\"\u274C Caddy answered with "
      "an error: API error 500: bad \\ufffd byte\",\"type\":\"text\"}]}}\n");
}

// export_config gives the tree road's reply byte for byte whichever road
// renders it: answers in order stream straight into the reply, others (out of
// order, repeated names) go through the tree, and what does not read is the
// decoding error; large answers as small ones.
TEST(ClientFaults, ExportReplyIsTheIndentedAnswerOnEveryRoad) {
  // Builds 2000 routes with names and members already in sorted order, a large answer that can be
  // streamed.
  std::string big = R"({"apps":{"http":{"servers":{"srv0":{"routes":[)";
  for (int i = 0; i < 2000; ++i) {
    big += (i ? "," : "") + std::string(R"({"match":[{"host":["s)") +
           std::to_string(i) + R"(.test"]}],"terminal":true})";
  }
  // Closes the routes array and then five objects: srv0, servers, http, apps and the root.
  big += "]}}}}}";
  // Besides the plain cases, the large answer comes back twice: with text after the value, which
  // is ignored, and behind an out-of-order "b","a" start, where substr(1) drops its opening brace
  // to join the two. The last two must fail, one for broken syntax and one for being an array.
  const std::string answers[] = {
      R"({"a":{"b":[1,2.50,"<é>
"]},"c":null})",
      R"({"c":1,"a":{"y":true,"x":false}})",
      R"({"a":1,"a":2})",
      "null",
      big,
      big + " trailing",
      R"({"b":1,"a":2,)" + big.substr(1),
      R"({"a":[1,2})",
      R"([1])",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer.substr(0, 60));
    FakeAdmin admin;
    admin.on("GET", "/config/", {200, answer});
    std::istringstream in(
        "{\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":"
        "\"export_config\"}}\n");
    std::ostringstream out;
    MCPServer server(clientFor(admin), out);
    server.serve(in);
    std::string want;
    // The expected reply is worked out from the parsed tree for each answer, so the test compares
    // the two ways of rendering and needs no stored output.
    Result<json::Value> tree = json::parseDirect(answer, false);
    // The parser accepts any JSON value, but a configuration must be an object or null, so the
    // same error is put in here by hand.
    if (tree.ok() && !tree->isObject() && !tree->isNull())
      tree = Error{"json: cannot read a non-object value as an object"};
    if (tree.ok()) {
      json::Value reply = json::Value::object();
      reply.set("id", 7);
      reply.set("jsonrpc", "2.0");
      json::Value item = json::Value::object();
      // The indented text becomes a JSON string inside the reply, so its newlines and quotes are
      // escaped once more by toCompact.
      item.set("text", json::toIndented(*tree));
      item.set("type", "text");
      json::Value result = json::Value::object();
      result.set("content", json::Value(json::Array{std::move(item)}));
      reply.set("result", std::move(result));
      want = json::toCompact(reply) + "\n";
    } else {
      // A parse error reaches the caller with the parser's own wording, so the road that gave up
      // on streaming must not add to it or change it.
      want = "{\"error\":{\"code\":-32000,\"message\":" +
             json::toCompact(json::Value(tree.error())) +
             "},\"id\":7,\"jsonrpc\":\"2.0\"}\n";
    }
    EXPECT_EQ(out.str(), want);
  }
}

}  // namespace
}  // namespace routelark
