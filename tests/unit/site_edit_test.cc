// The site tools' write paths against a recording fake admin API: what is
// written where, under which precondition, and what is never written.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "server.h"

namespace routelark {
namespace {

using testing::Answer;
using testing::FakeAdmin;
using testing::Recorded;

// The quotes belong to the value, as in an HTTP ETag header. This tag comes with the read of the
// whole tree at /config/, so a write that carries it depends on the entire configuration being
// unchanged, not just on one routes array.
const std::string kEtag = "\"/config/ 0badf00d\"";
// The array that configWith fills and the one path where serveConfig accepts a PATCH.
const std::string kRoutesPath = "/config/apps/http/servers/srv0/routes";
const std::string kProxy =
    R"({"handler":"reverse_proxy","upstreams":[{"dial":"A:1"}]})";
// Keys stand in alphabetical order because bodies are compared as text and the writer emits them
// sorted: routes given below as match, handle are expected back as handle, match.
const std::string kSite =
    R"({"handle":[{"handler":"subroute","routes":[{"handle":[)" + kProxy +
    R"(]}]}],"match":[{"host":["d.test"]}],"terminal":true})";

// Pastes the given text in as srv0's routes, so it must be valid JSON by itself. srv1 always holds
// other.test, which gives lookups a second server to find and would show up in a body that reached
// beyond srv0.
std::string configWith(const std::string& routes) {
  return R"({"apps":{"http":{"servers":{"srv0":{"routes":)" + routes +
         R"(},"srv1":{"routes":[{"match":[{"host":["other.test"]}]}]}}}}})";
}

// One tool call's outcome: the JSON-RPC error message when isError is set, otherwise the text of
// the first content item.
struct Reply {
  bool isError;
  std::string text;
};

class SiteEditTest : public ::testing::Test {
 protected:
  // Has to run before call(). The newline after the document means the client must accept trailing
  // whitespace, and a test that wants another PATCH answer registers it after this one.
  void serveConfig(const std::string& config) {
    admin.on("GET", "/config/", {200, config + "\n", kEtag});
    admin.on("PATCH", kRoutesPath, {200, ""});
  }

  // Sends one request line through a new server and returns once the input stream is used up.
  // Nothing carries over between calls except what the fixture's admin has recorded. The args are
  // pasted in as raw JSON, and parsing the whole output as one value relies on there being a
  // single reply.
  Reply call(const std::string& tool, const std::string& args) {
    std::istringstream in(
        R"({"id":1,"method":"tools/call","params":{"name":")" + tool +
        R"(","arguments":)" + args + "}}\n");
    std::ostringstream out;
    MCPServer server(NewCaddyClient(admin.host()), out);
    server.serve(in);
    json::Value reply = json::parse(out.str()).value();
    // An error reply has no result to index into, so this branch has to come first.
    if (const json::Value* e = reply.find("error"))
      return {true, (*e)["message"].asString()};
    return {false, reply["result"]["content"].asArray()[0]["text"].asString()};
  }

  // The one write-back; fails the test unless exactly one write happened.
  Recorded onlyWrite() {
    std::vector<Recorded> writes;
    for (const Recorded& r : admin.requests()) {
      // Anything but a GET counts as a write, so an unexpected PUT, POST or DELETE is caught as
      // well as a second PATCH.
      if (r.method != "GET")
        writes.push_back(r);
    }
    EXPECT_EQ(writes.size(), 1u);
    // The size check above cannot be an ASSERT, because gtest's fatal assertions only work in
    // functions returning void. Execution therefore goes on after a mismatch, and an empty list
    // must not be indexed.
    return writes.empty() ? Recorded{} : writes[0];
  }

  bool wroteNothing() {
    for (const Recorded& r : admin.requests()) {
      if (r.method != "GET")
        return false;
    }
    return true;
  }

  // gtest builds a new fixture for each test, so the request log starts empty. Tests that count
  // requests per case use a local FakeAdmin instead of this one.
  FakeAdmin admin;
};

TEST_F(SiteEditTest, WriteBackSendsTheWholeArrayOfOneServerUnderIfMatch) {
  // The neighbours of d.test check that the rest of the array survives: a foreign route, and a
  // bare string that is no route at all. The number 1.0 comes back as 1, since the body is printed
  // from parsed values and not copied from the input text.
  serveConfig(configWith(
      R"([{"match":[{"host":["z.test"]}],"n":1.0},"keep me",)" + kSite + "]"));
  Reply r = call("update_upstream", R"({"domain":"d.test","upstream":"N:2"})");
  EXPECT_EQ(r.text, "\u2705 Updated d.test \u2192 N:2");
  Recorded w = onlyWrite();
  EXPECT_EQ(w.method, "PATCH");
  EXPECT_EQ(w.path, kRoutesPath);
  EXPECT_EQ(w.ifMatch, kEtag);
  EXPECT_EQ(
      w.body,
      R"([{"match":[{"host":["z.test"]}],"n":1},"keep me",{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"N:2"}]}]}]}],"match":[{"host":["d.test"]}],"terminal":true}])");
}

TEST_F(SiteEditTest, FailedLookupsWriteNothing) {
  // The host d.test does match a route here, but that route has neither a proxy nor a subroute.
  // The errors differ by tool: update_upstream reports the missing proxy, while add_path_route and
  // the basic auth tools report the site itself as not found.
  serveConfig(configWith(
      R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"vars"},{"handler":"file_server"}]}])"));
  struct Case {
    const char* tool;
    std::string args;
    std::string error;
  };
  // An absent domain behaves like an empty one, hence the messages ending in a bare colon and
  // space. The double slash in d.test//a is the domain, a slash, and the path /a as given.
  // other.test is found in srv1, so its error is about the file server and not the site.
  const std::vector<Case> cases = {
      {"update_upstream", R"({"domain":"none.test"})",
       "site not found: none.test"},
      {"update_upstream", R"({"domain":"d.test","upstream":"x"})",
       "no reverse proxy found for: d.test"},
      {"add_request_header", R"({"domain":"d.test","header":"X","value":"1"})",
       "no reverse proxy found for: d.test"},
      {"add_response_header", R"({"domain":"none.test","header":"X"})",
       "site not found: none.test"},
      {"remove_site", "{}", "site not found: "},
      {"get_site", R"({"domain":"none.test"})", "site not found: none.test"},
      {"get_site_routes", "{}", "site not found: "},
      {"add_path_route", R"({"domain":"d.test","path":"/a","upstream":"u"})",
       "site not found: d.test"},
      {"remove_path_route", R"({"domain":"d.test","path":"/a"})",
       "site or path not found: d.test//a"},
      {"add_basic_auth", R"({"domain":"d.test","username":"u","password":"p"})",
       "site not found: d.test"},
      {"remove_basic_auth", R"({"domain":"d.test"})", "site not found: d.test"},
      {"update_file_root", R"({"domain":"other.test"})",
       "file server not found for: other.test"},
      {"add_wip_environment", R"({"project":"p","port":1})",
       "site not found: wip.localhost"},
  };
  // The last case expects the default domain wip.localhost; a REVIEW_DOMAIN inherited from the
  // shell would change its message.
  unsetenv("REVIEW_DOMAIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Reply r = call(c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.error);
  }
  // One check after the loop is enough, because the fixture's admin keeps the requests of all the
  // cases.
  EXPECT_TRUE(wroteNothing());
}

TEST_F(SiteEditTest, RefusedWriteBackIsTheToolError) {
  serveConfig(configWith("[" + kSite + "]"));
  // Must follow serveConfig, whose 200 for the same method and path it overrides.
  admin.on(
      "PATCH", kRoutesPath,
      {412,
       "{\"error\":\"If-Match header did not match current config hash\"}\n"});
  Reply r = call("add_response_header",
                 R"({"domain":"d.test","header":"X","value":"1"})");
  EXPECT_TRUE(r.isError);
  // The admin's body is passed on unchanged, down to its final newline.
  EXPECT_EQ(r.text,
            "API error 412: {\"error\":\"If-Match header did not match current "
            "config hash\"}\n");
  // The two requests are the read of the tree and the refused PATCH.
  EXPECT_EQ(admin.requests().size(), 2u)
      << "a refused precondition is not retried";
}

// A routes or handle array that loses its last element is written as null and not as []. Only the
// emptied array changes: when the last path route goes, the subroute around it stays, and when the
// inner authentication handler goes, its route stays with a null handle.
TEST_F(SiteEditTest, EmptiedArraysAreWrittenAsNull) {
  struct Case {
    const char* name;
    std::string routes;
    std::string tool, args, body;
  };
  const std::vector<Case> cases = {
      {"last site removed", "[" + kSite + "]", "remove_site",
       R"({"domain":"d.test"})", "null"},
      {"non-objects stay", R"([1,)" + kSite + R"(,"s"])", "remove_site",
       R"({"domain":"d.test"})", R"([1,"s"])"},
      {"last path route removed",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"path":["/a/*"]}]}]}]}])",
       "remove_path_route", R"({"domain":"d.test","path":"/a"})",
       R"([{"handle":[{"handler":"subroute","routes":null}],"match":[{"host":["d.test"]}]}])"},
      {"only auth in the inner route (old layout)",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"authentication"}]}]}]}])",
       "remove_basic_auth", R"({"domain":"d.test"})",
       R"([{"handle":[{"handler":"subroute","routes":[{"handle":null}]}],"match":[{"host":["d.test"]}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate admin per case keeps the log at exactly one read and one write, so reqs[1] is
    // that case's write.
    FakeAdmin one;
    one.on("GET", "/config/", {200, configWith(c.routes), kEtag});
    one.on("PATCH", kRoutesPath, {200, ""});
    std::istringstream in(
        R"({"id":1,"method":"tools/call","params":{"name":")" + c.tool +
        R"(","arguments":)" + c.args + "}}\n");
    std::ostringstream out;
    MCPServer server(NewCaddyClient(one.host()), out);
    server.serve(in);
    EXPECT_EQ(out.str().find("\"error\""), std::string::npos) << out.str();
    std::vector<Recorded> reqs = one.requests();
    // Fatal, since reqs[1] would be out of range otherwise. It ends the whole test, not just this
    // case.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, c.body);
  }
}

// Checks which server add_site picks, where in the array the new route lands, and which ETag
// guards the write. The tree names the servers, but the arrays come from separate reads of each
// server's routes path, so readA and readB decide the outcome.
TEST_F(SiteEditTest, NewSitePlacement) {
  const std::string srv0 = "/config/apps/http/servers/srv0/routes";
  const std::string a = "/config/apps/http/servers/a/routes";
  const std::string b = "/config/apps/http/servers/b/routes";
  // Both servers are empty in the tree, so any array content in an expected body must come from
  // the per-server reads.
  const std::string cfg = R"({"apps":{"http":{"servers":{"a":{},"b":{}}}}})";
  struct Case {
    const char* name;
    std::string config;
    Answer readA, readB;
    std::string wantPath, wantBody, wantIfMatch;
  };
  const std::string route =
      R"({"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"U:1"}]}]}]}],"match":[{"host":["n.test"]}],"terminal":true})";
  // A usable answer wins in visiting order. In the first case a answers 400, so b's [1] becomes
  // [1,route] under b's tag. In the second, a's object is replaced by [route] even though b offers
  // an array. In the catch-all case the routes at index 1 and 2 have no match; Caddy tries routes
  // in order and such a route matches every request, so the new one goes in at index 1. When the
  // chosen read brought no ETag, the tree's tag is used.
  const std::vector<Case> cases = {
      {"appended to the first entry that answers",
       cfg,
       {400, ""},
       {200, "[1]", "\"b-tag\""},
       b,
       "[1," + route + "]",
       "\"b-tag\""},
      {"a non-array value becomes an array",
       cfg,
       {200, "{\"x\":1}", "\"a-tag\""},
       {200, "[]"},
       a,
       "[" + route + "]",
       "\"a-tag\""},
      {"all absent: the first entry visited, under the tree's ETag",
       cfg,
       {200, "null"},
       {400, ""},
       a,
       "[" + route + "]",
       kEtag},
      {"no servers: srv0", "{}", {}, {}, srv0, "[" + route + "]", kEtag},
      {"before the answered array's first catch-all",
       cfg,
       {200, R"([{"match":[{"host":["x"]}]},{"handle":[]},{"handle":[1]}])",
        "\"a-tag\""},
       {},
       a,
       R"([{"match":[{"host":["x"]}]},)" + route +
           R"(,{"handle":[]},{"handle":[1]}])",
       "\"a-tag\""},
      {"null reads: created in the first entry, under its read's ETag",
       cfg,
       {200, "null", "\"a-tag\""},
       {200, "null", "\"b-tag\""},
       a,
       "[" + route + "]",
       "\"a-tag\""},
      {"a name that needs escaping is guarded by the tree's ETag",
       R"({"apps":{"http":{"servers":{"my srv":{}}}}})",
       {},
       {},
       "/config/apps/http/servers/my srv/routes",
       "[" + route + "]",
       kEtag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin one;
    one.on("GET", "/config/", {200, c.config, kEtag});
    one.on("GET", a, c.readA);
    one.on("GET", b, c.readB);
    // Registered for every case, though only the last config names this server. Its tag has a path
    // with a space in it, and the expected If-Match is kEtag, so using the read's own tag would
    // fail the case.
    one.on("GET", "/config/apps/http/servers/my srv/routes",
           {200, "[]", "\"/config/apps/http/servers/my srv/routes 1\""});
    // With PATCH answered by 404, the last request has to be a PUT, whether or not a PATCH was
    // tried before it.
    one.on("PATCH", c.wantPath, {404, "{\"error\":\"key does not exist\"}"});
    one.on("PUT", c.wantPath, {200, ""});
    std::istringstream in(
        R"({"id":1,"method":"tools/call","params":{"name":"add_site","arguments":{"domain":"n.test","upstream":"U:1"}}})"
        "\n");
    std::ostringstream out;
    MCPServer server(NewCaddyClient(one.host()), out);
    server.serve(in);
    // Searches the raw output line, not a parsed reply, so it also requires the check mark and
    // arrow to be sent as plain UTF-8 and not as JSON escapes.
    EXPECT_NE(out.str().find("\u2705 Added n.test \u2192 U:1"),
              std::string::npos)
        << out.str();
    std::vector<Recorded> reqs = one.requests();
    ASSERT_GE(reqs.size(), 2u);
    const Recorded& put = reqs.back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, c.wantPath);
    EXPECT_EQ(put.body, c.wantBody);
    EXPECT_EQ(put.ifMatch, c.wantIfMatch);
  }
}

TEST_F(SiteEditTest, PlacementAfterAFailedFetchWritesNothing) {
  // The body is not JSON, so the expected text shows that the status is reported before any
  // attempt to parse.
  admin.on("GET", "/config/", {500, "down"});
  Reply r = call("add_file_server",
                 R"({"domain":"f.test","root":"/srv","browse":"true"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "API error 500: down");
  EXPECT_TRUE(wroteNothing());
}

// Caddy 2.11 answers 409 where 2.6 answers 500 (proven against the real
// Caddy); only a null read with an ETag lets the create fall back to PATCH.
TEST_F(SiteEditTest, CreatingRoutesNeverReplacesThem) {
  const std::string a = "/config/apps/http/servers/a/routes";
  // Names the very path the PUT goes to. That matters for recognising the refusal: the case whose
  // message names server b instead expects no PATCH to follow.
  const std::string exists409 =
      "{\"error\":\"[/config/apps/http/servers/a/routes] key already "
      "exists: routes\"}\n";
  // The answers for the one server's read, PUT and PATCH; writes lists the expected methods in
  // order.
  struct Case {
    const char* name;
    Answer read, put, patch;
    std::vector<std::string> writes;
    std::string error;  // "" = success
  };
  // The first case traced: the read gives null with "a-tag", the PUT gets 409 because the key
  // exists with a null value, and a PATCH then replaces that null. PATCH overwrites whatever is
  // there, so it needs the read's tag as proof that the value is still null. Without that tag, the
  // 409 is the final error. If the PATCH is refused too, its 412 is reported and not the earlier
  // 409.
  const std::vector<Case> cases = {
      {"409 on an explicit null: PATCH under the read's ETag",
       {200, "null", "\"a-tag\""},
       {409, exists409},
       {200, ""},
       {"PUT", "PATCH"},
       ""},
      {"null read without an ETag: the refusal stands",
       {200, "null"},
       {409, exists409},
       {200, ""},
       {"PUT"},
       "API error 409: " + exists409},
      {"500 naming another path is no key-exists refusal",
       {200, "null", "\"a-tag\""},
       {500,
        "{\"error\":\"[/config/apps/http/servers/b/routes] key already "
        "exists: routes\"}"},
       {200, ""},
       {"PUT"},
       "API error 500: {\"error\":\"[/config/apps/http/servers/b/routes] key "
       "already exists: routes\"}"},
      {"the PATCH's own refusal",
       {200, "null", "\"a-tag\""},
       {409, exists409},
       {412, "changed"},
       {"PUT", "PATCH"},
       "API error 412: changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin one;
    one.on("GET", "/config/",
           {200, R"({"apps":{"http":{"servers":{"a":{}}}}})", kEtag});
    one.on("GET", a, c.read);
    one.on("PUT", a, c.put);
    one.on("PATCH", a, c.patch);
    std::istringstream in(
        R"({"id":1,"method":"tools/call","params":{"name":"add_site","arguments":{"domain":"n.test","upstream":"U:1"}}})"
        "\n");
    std::ostringstream out;
    MCPServer server(NewCaddyClient(one.host()), out);
    server.serve(in);
    json::Value reply = json::parse(out.str()).value();
    const json::Value* err = reply.find("error");
    EXPECT_EQ(err ? (*err)["message"].asString() : "", c.error) << out.str();
    std::vector<std::string> writes;
    for (const Recorded& r : one.requests()) {
      if (r.method == "GET")
        continue;
      writes.push_back(r.method);
      // The PUT and the fallback PATCH must carry the same precondition: the tag of the routes
      // read if it had one, otherwise the tree's.
      EXPECT_EQ(r.ifMatch, c.read.etag.empty() ? kEtag : c.read.etag);
    }
    EXPECT_EQ(writes, c.writes);
  }
}

TEST_F(SiteEditTest, BasicAuthWritesOnlyTheHash) {
  serveConfig(configWith("[" + kSite + "]"));
  Reply r =
      call("add_basic_auth",
           R"({"domain":"d.test","username":"ann","password":"pa<ss>word"})");
  EXPECT_EQ(r.text, "\u2705 Added basic auth for d.test (user: ann)");
  Recorded w = onlyWrite();
  EXPECT_EQ(w.body.find("pa\\u003css"), std::string::npos)
      << "the password itself is never sent";
  EXPECT_EQ(w.body.find("pa<ss>"), std::string::npos);
  json::Value routes = json::parse(w.body).value();
  const json::Value& handle = routes.asArray()[0]["handle"];
  // Order matters as well as count: handlers run in sequence, so authentication has to stand
  // before the subroute that leads to the proxy.
  ASSERT_EQ(handle.asArray().size(), 2u);
  const json::Value& auth = handle.asArray()[0];
  EXPECT_EQ(auth["handler"].asString(), "authentication");
  EXPECT_EQ(json::toCompact(auth["providers"]["http_basic"]["hash"]),
            R"({"algorithm":"bcrypt"})");
  const json::Value& account =
      auth["providers"]["http_basic"]["accounts"].asArray()[0];
  EXPECT_EQ(account["username"].asString(), "ann");
  // rfind with position 0 is a starts-with test. The prefix gives bcrypt variant 2b and cost 10;
  // what follows depends on a salt, so it cannot be compared with a fixed string.
  EXPECT_EQ(account["password"].asString().rfind("$2b$10$", 0), 0u);
  EXPECT_EQ(handle.asArray()[1]["handler"].asString(), "subroute");
}

TEST_F(SiteEditTest, SecondAccountJoinsTheExistingHandler) {
  // The authentication handler sits inside the subroute here, and its providers value is a string.
  // The tool has to find it there and replace the string with an object that can hold accounts.
  const std::string legacy =
      R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"authentication","providers":"odd"},)" +
      kProxy + "]}]}]}]";
  serveConfig(configWith(legacy));
  Reply r = call("add_basic_auth",
                 R"({"domain":"d.test","username":"bob","password":"x"})");
  EXPECT_FALSE(r.isError) << r.text;
  json::Value routes = json::parse(onlyWrite().body).value();
  const json::Value& site = routes.asArray()[0];
  // BasicAuthWritesOnlyTheHash shows a new handler being put in front of the subroute, which would
  // make this 2.
  EXPECT_EQ(site["handle"].asArray().size(), 1u) << "no second handler";
  const json::Value& inner = site["handle"].asArray()[0]["routes"].asArray()[0];
  const json::Value& accounts =
      inner["handle"].asArray()[0]["providers"]["http_basic"]["accounts"];
  ASSERT_EQ(accounts.asArray().size(), 1u);
  EXPECT_EQ(accounts.asArray()[0]["username"].asString(), "bob");
}

TEST_F(SiteEditTest, UnusablePasswordsAreRefusedBeforeAnythingIsFetched) {
  serveConfig(configWith("[" + kSite + "]"));
  // bcrypt uses at most 72 bytes of a password, so 73 is the shortest length that must be refused.
  Reply longOne = call("add_basic_auth",
                       R"({"domain":"d.test","username":"u","password":")" +
                           std::string(73, 'p') + "\"}");
  EXPECT_TRUE(longOne.isError);
  EXPECT_EQ(
      longOne.text,
      "password is longer than 72 bytes, which bcrypt cannot use in full");
  Reply nul =
      call("add_basic_auth",
           R"({"domain":"d.test","username":"u","password":"a\u0000b"})");
  EXPECT_TRUE(nul.isError);
  EXPECT_EQ(nul.text, "password cannot contain a NUL byte");
  // Stricter than wroteNothing(): not even the read of the configuration may have been sent.
  EXPECT_TRUE(admin.requests().empty());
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
    // Traced by arguments because add_response_header appears twice.
    SCOPED_TRACE(c.args);
    Reply r = call(c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.error);
  }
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
    one.on("GET", "/config/", {200, configWith("[" + kSite + "]"), kEtag});
    // Needed for add_site, which reads the routes path itself as well as the tree.
    one.on("GET", kRoutesPath, {200, "[" + kSite + "]", kEtag});
    one.on("PATCH", kRoutesPath, {200, ""});
    std::istringstream in(
        R"({"id":1,"method":"tools/call","params":{"name":")" +
        std::string(c.tool) + R"(","arguments":)" + c.args + "}}\n");
    std::ostringstream out;
    MCPServer server(NewCaddyClient(one.host()), out);
    server.serve(in);
    EXPECT_EQ(json::parse(out.str())
                  .value()["result"]["content"]
                  .asArray()[0]["text"]
                  .asString(),
              c.text)
        << out.str();
    std::string written = one.requests().back().body;
    // The closing quote in the search string matters: a dial that kept its trailing slash would
    // not match.
    EXPECT_NE(written.find(R"("dial":"127.0.0.1:3000")"), std::string::npos)
        << written;
    EXPECT_EQ(written.find("http://"), std::string::npos) << written;
  }
}

TEST_F(SiteEditTest, WipEnvironmentPathsAndPorts) {
  // Two sites, so that the chosen domain decides which one is found. Their subroutes have no
  // routes key, which means the tool must also cope with a missing array.
  const std::string review =
      R"([{"match":[{"host":["r.test"]}],"handle":[{"handler":"subroute"}]},{"match":[{"host":["wip.localhost"]}],"handle":[{"handler":"subroute"}]}])";
  struct Case {
    const char* name;
    const char* env;  // REVIEW_DOMAIN, or null for unset
    std::string args, text, dial;
  };
  // Ports are cut toward zero: 3000.9 gives 3000 and -1.5 gives -1, not -2. The string "8080" is
  // not a number and gives 0. The project goes into the path as it is, so a missing one leaves a
  // double slash and a/.. is not resolved.
  const std::vector<Case> cases = {
      {"default domain", nullptr, R"({"project":"web","port":3000.9})",
       "\u2705 Added WIP https://wip.localhost/web/wip/* \u2192 localhost:3000",
       "localhost:3000"},
      {"empty means default", "", R"({"port":-1.5})",
       "\u2705 Added WIP https://wip.localhost//wip/* \u2192 localhost:-1",
       "localhost:-1"},
      {"from the environment", "r.test", R"({"project":"a/..","port":"8080"})",
       "\u2705 Added WIP https://r.test/a/../wip/* \u2192 localhost:0",
       "localhost:0"},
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
    std::istringstream in(
        R"({"id":1,"method":"tools/call","params":{"name":"add_wip_environment","arguments":)" +
        c.args + "}}\n");
    std::ostringstream out;
    MCPServer server(NewCaddyClient(one.host()), out);
    server.serve(in);
    // The environment belongs to the whole process, so the variable is cleared before the checks
    // and cannot leak into later cases or tests.
    unsetenv("REVIEW_DOMAIN");
    EXPECT_NE(out.str().find(c.text), std::string::npos) << out.str();
    EXPECT_NE(one.requests().back().body.find("\"dial\":\"" + c.dial + "\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace routelark

namespace routelark {
namespace {

// Odd shapes in the configuration never crash a tool: every call ends in
// exactly one reply, and whatever is written is still valid JSON.
TEST(SiteEditOddShapes, EveryToolOnEveryShape) {
  // The shapes go wrong at ever deeper levels, from a null document through servers, routes, match
  // and handle to single handler fields. Many of them keep a valid d.test match, so that the tools
  // get past the lookup and reach the odd part.
  const std::vector<std::string> configs = {
      "null",
      R"({"apps":null})",
      R"({"apps":{"http":{"servers":[]}}})",
      R"({"apps":{"http":{"servers":{"srv0":5}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":{}}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[null,1,"x",[],{}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":{"host":["d.test"]}}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[1,null,{"host":"d.test"},{"host":[null]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":{}}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[1,null,{"handler":5}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":5}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[1,"x"]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":5,"match":5}]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"authentication","providers":5},{"handler":"reverse_proxy","upstreams":{}}]}]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"authentication","providers":{"http_basic":{"accounts":5}}},{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy"}]}]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"vars","root":{}},{"handler":"file_server","browse":5}]}]}}}}})",
  };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"list_sites", "{}"},
      {"get_site", R"({"domain":"d.test"})"},
      {"get_site_routes", R"({"domain":"d.test"})"},
      {"caddy_status", "{}"},
      {"add_site", R"({"domain":"d.test","upstream":"u"})"},
      {"remove_site", R"({"domain":"d.test"})"},
      {"update_upstream", R"({"domain":"d.test","upstream":"u"})"},
      {"add_path_route", R"({"domain":"d.test","path":"/a","upstream":"u"})"},
      {"remove_path_route", R"({"domain":"d.test","path":"/"})"},
      {"add_request_header", R"({"domain":"d.test","header":"X","value":"1"})"},
      {"add_response_header",
       R"({"domain":"d.test","header":"X","value":"1"})"},
      {"add_basic_auth",
       R"({"domain":"d.test","username":"u","password":"p"})"},
      {"remove_basic_auth", R"({"domain":"d.test"})"},
      {"add_file_server", R"({"domain":"d.test","root":"/r"})"},
      {"update_file_root", R"({"domain":"d.test","root":"/r"})"},
      {"export_config", "{}"},
  };
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    FakeAdmin admin;
    // No ETag is given and only srv0's routes accept a PATCH, so some tools may answer with an
    // error. That is acceptable here: the checks look at the number of replies and at valid JSON,
    // not at success.
    admin.on("GET", "/config/", {200, config});
    admin.on("PATCH", kRoutesPath, {200, ""});
    std::string input;
    // All calls go through one server as a single input, so a tool that breaks the session also
    // costs the replies of those after it.
    for (const auto& [tool, args] : calls) {
      input += R"({"id":1,"method":"tools/call","params":{"name":")" + tool +
               R"(","arguments":)" + args + "}}\n";
    }
    std::istringstream in(input);
    std::ostringstream out;
    MCPServer server(NewCaddyClient(admin.host()), out);
    server.serve(in);
    std::istringstream replies(out.str());
    std::string line;
    std::size_t n = 0;
    while (std::getline(replies, line)) {
      ++n;
      EXPECT_TRUE(json::parse(line).ok()) << line;
    }
    // Every request has id 1, so replies are checked by count: 16 calls must give 16 lines. An
    // extra or missing line fails even if each line parses.
    EXPECT_EQ(n, calls.size());
    for (const Recorded& r : admin.requests()) {
      if (r.method != "GET") {
        // A body of null passes, as it is valid JSON and is what an emptied array is written as.
        EXPECT_TRUE(json::parse(r.body).ok()) << r.body;
      }
    }
  }
}

}  // namespace
}  // namespace routelark
