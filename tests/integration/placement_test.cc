// Where new sites land in configurations Caddy itself made from Caddyfiles,
// and what a failed admin exchange leaves behind, against the real Caddy.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "caddy_env.h"
#include "fake_admin.h"
#include "fault_proxy.h"
#include "probe.h"

namespace routelark::testing {
namespace {

namespace fs = std::filesystem;

// Unwraps the parse result without a check, so the text must be valid JSON. It is meant for the
// literals built in these tests.
json::Value J(const std::string& text) { return json::parse(text).value(); }

// An index past the end gives a reference to one shared null instead of reading out of range, so
// nested lookups can be chained and simply fail their comparison. Otherwise the reference points
// into `v`, which must outlive it.
const json::Value& at(const json::Value& v, std::size_t i) {
  static const json::Value kNull;
  const json::Array& a = v.asArray();
  return i < a.size() ? a[i] : kNull;
}

// The first host of every route of srv0, "*" for a route without "match".
std::string hostOrder(const json::Value& config, const char* server = "srv0") {
  // The string is built in route order, because that order is what the tests are about: Caddy
  // tries routes from first to last.
  std::string out;
  for (const json::Value& r :
       config["apps"]["http"]["servers"][server]["routes"].asArray()) {
    const json::Value* m = r.find("match");
    // Only the first host of the first matcher is read. Routes for n.test and f.test followed by
    // one without "match" give "n.test f.test *", with a space before each item but the first.
    out += (out.empty() ? "" : " ") +
           (m ? at(at(*m, 0)["host"], 0).asString() : std::string("*"));
  }
  return out;
}

// `before` with server entry `name`'s routes taken from `after`.
json::Value withRoutes(json::Value before, const std::string& name,
                       const json::Value& after) {
  // `level` points into the local copy and steps down one object per key. `before` is taken by
  // value, so the caller's tree stays as it was and can be compared later.
  json::Value* level = &before;
  for (const char* key : {"apps", "http", "servers"}) {
    // A missing level is created as an empty object, so the walk also works on a configuration
    // whose "servers" lacks the entry or is not there at all.
    json::Value* next = level->find(key);
    level = next ? next : &level->set(key, json::Value::object());
  }
  json::Value* entry = level->find(name);
  if (entry == nullptr)
    entry = &level->set(name, json::Value::object());
  // Nothing but "routes" is carried over. If a tool also changed the entry's listener or another
  // member, the result differs from `after` and the caller's comparison fails.
  entry->set("routes", after["apps"]["http"]["servers"][name]["routes"]);
  return before;
}

// Shared ground for the tests below. Each test loads its own starting configuration, edits it
// through `session`, then checks both the tree Caddy holds and the traffic it serves. Neither
// check replaces the other: a route can sit in the right place and still not answer, or answer
// from the wrong place.
class PlacementTest : public ::testing::Test {
 protected:
  // Uses EXPECT, so a failed call is recorded with its text and the test goes on. The later checks
  // then show what the failure left behind.
  ToolReply ok(const std::string& tool, const std::string& args) {
    ToolReply r = session.call(tool, args);
    EXPECT_FALSE(r.isError) << tool << ": " << r.text;
    return r;
  }
  // Kept as text because it is pasted into Caddyfiles and JSON fragments.
  std::string port = std::to_string(caddy->httpPort);
  // The unnamed stream is closed at the end of its statement, so page.txt is complete on disk
  // before the path is handed to Caddy. An existing directory is reused and its page overwritten.
  fs::path dir(const std::string& name, const std::string& page) {
    fs::path d = fs::path(caddy->scratch) / name;
    fs::create_directories(d);
    std::ofstream(d / "page.txt") << page;
    return d;
  }
  // Talks to Caddy's admin endpoint directly. The test of failed exchanges uses a second session
  // that goes through a proxy.
  Session session{caddy->adminHost};
};

// The stock block takes every request on the port, so a site appended after it would never be
// reached. New routes must go in front of it without disturbing what it serves.
TEST_F(PlacementTest, NewSitesOnTheStockCatchAllBlockAreReachable) {
  fs::path stock = dir("stock", "stock page"), files = dir("files", "f page");
  // A site address of just ":port" names no host, so the adapted configuration has a single route
  // without "match", which hostOrder shows as "*".
  caddy->loadCaddyfile(":" + port + " {\n\troot * " + stock.string() +
                       "\n\tfile_server\n}\n");
  EXPECT_EQ(hostOrder(caddy->config()), "*");
  ASSERT_TRUE(answersBody("any.test", "/page.txt", "stock page"));

  EchoUpstream site("site"), api("api");
  ok("add_site", R"({"domain":"n.test","upstream":")" + site.dial() + "\"}");
  ok("add_file_server",
     R"({"domain":"f.test","root":")" + files.string() + "\"}");
  // Needs the n.test route that add_site made above; the path route and the login are edits inside
  // that site, so the order of hosts below counts two new routes and not four.
  ok("add_path_route",
     R"({"domain":"n.test","path":"/api","upstream":")" + api.dial() + "\"}");
  ok("add_basic_auth",
     R"({"domain":"n.test","username":"ann","password":"pw"})");
  // New sites keep the order in which they were added, and the catch-all stays last.
  EXPECT_EQ(hostOrder(caddy->config()), "n.test f.test *");

  EXPECT_TRUE(answersStatus("n.test", "/x", 401));
  std::map<std::string, std::string> auth{
      {"Authorization", basic("ann", "pw")}};
  // The upstream echoes its name and the path it received. "api /api/x" below therefore also shows
  // that the /api prefix is passed on and not stripped.
  EXPECT_TRUE(answersBody("n.test", "/x", "site /x", auth));
  EXPECT_TRUE(answersBody("n.test", "/api/x", "api /api/x", auth));
  EXPECT_TRUE(answersBody("f.test", "/page.txt", "f page"));
  // The wait ends at status 200 whatever the body is, so a request that lands on the wrong site
  // shows up in the body check below.
  HttpAnswer other =
      getWhen("other.test", "/page.txt",
              [](const HttpAnswer& a) { return a.status == 200; });
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "stock page") << "the catch-all still serves";
}

// Covers two things at once: new sites must land between the last named site and the catch-all,
// and a site that the Caddyfile made must accept edits although its proxy sits one level deeper
// than in a site made by add_site.
TEST_F(PlacementTest, NamedSitesThenACatchAll) {
  fs::path files = dir("files2", "f2 page");
  EchoUpstream enc("enc"), site("site"), api("api");
  caddy->loadCaddyfile("named.test:" + port + " {\n\trespond \"named\"\n}\n" +
                       "enc.test:" + port +
                       " {\n\tencode gzip\n\treverse_proxy " + enc.dial() +
                       "\n}\n:" + port + " {\n\trespond \"catch-all\"\n}\n");
  json::Value adapted = caddy->config();
  // An ASSERT, because the lines below pick the enc.test route by its index, 1.
  ASSERT_EQ(hostOrder(adapted), "named.test enc.test *");
  // The adapter puts encode and reverse_proxy into one inner route.
  const json::Value& encRoute =
      at(adapted["apps"]["http"]["servers"]["srv0"]["routes"], 1);
  // Pins the nested shape this test depends on. Read from the inside out: the site's first handler
  // is a subroute, its first route is the inner route, and the proxy is handler 1 there, after
  // encode. If the adapter's output takes another shape, at() yields null and the check fails here
  // instead of in the edits below.
  EXPECT_EQ(
      json::toCompact(at(at(at(encRoute["handle"], 0)["routes"], 0)["handle"],
                         1)["handler"]),
      "\"reverse_proxy\"");

  ok("add_site", R"({"domain":"n.test","upstream":")" + site.dial() + "\"}");
  ok("add_file_server",
     R"({"domain":"f.test","root":")" + files.string() + "\"}");
  // These two edits aim at enc.test, which no tool created, so the tools have to find the place
  // for them inside the adapted structure.
  ok("add_path_route",
     R"({"domain":"enc.test","path":"/api","upstream":")" + api.dial() + "\"}");
  ok("add_basic_auth",
     R"({"domain":"enc.test","username":"bob","password":"pw"})");
  // Editing enc.test leaves it at its position; only n.test and f.test add routes.
  EXPECT_EQ(hostOrder(caddy->config()), "named.test enc.test n.test f.test *");

  std::map<std::string, std::string> auth{
      {"Authorization", basic("bob", "pw")}};
  EXPECT_TRUE(answersBody("named.test", "/", "named"));
  // Both paths are asked without credentials. The path route was added before the login, and the
  // login must still cover it: a gate placed behind the path route would let /api/x through.
  EXPECT_TRUE(answersStatus("enc.test", "/", 401));
  EXPECT_TRUE(answersStatus("enc.test", "/api/x", 401));
  EXPECT_TRUE(answersBody("enc.test", "/x", "enc /x", auth));
  EXPECT_TRUE(answersBody("enc.test", "/api/x", "api /api/x", auth));
  EXPECT_TRUE(answersBody("n.test", "/x", "site /x"));
  EXPECT_TRUE(answersBody("f.test", "/page.txt", "f2 page"));
  EXPECT_TRUE(answersBody("other.test", "/", "catch-all"));
}

// GET https://HOST:PORT/PATH on loopback, with SNI HOST and Caddy's local CA
// alone trusted, polled until it gives `want` (a reload takes a moment to
// take the new listener up).
std::string tlsBody(const std::string& host, int port, const std::string& path,
                    const std::string& want) {
  // The loop body runs before the deadline is looked at, so at least one request is made even on a
  // slow machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  HttpAnswer a;
  do {
    a = fetch(host, port, path, {}, caddy->caRoot());
    if (a.body == want)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  // The last body is returned even when it is not `want`, so the caller's EXPECT_EQ prints what
  // was really served.
  return a.body;
}

// Which server entry receives the site, on shapes Caddy really holds.
TEST_F(PlacementTest, ServerChoice) {
  EchoUpstream site("site");
  // Members for a server entry, without the surrounding braces, to be pasted into the rows below.
  // Automatic HTTPS is off so that the entry answers plain HTTP on the test port and does not
  // redirect.
  const std::string listen = R"("listen":["127.0.0.1:)" + port +
                             R"("],"automatic_https":{"disable":true})";
  // The ports the http app calls its own, so no test binds :80 or :443; a
  // new entry gets certificates from Caddy's internal issuer, never a CA
  // outside.
  const int https = freePort(), http = freePort();
  // A listener of an entry the site must not go into.
  const std::string elsewhere = std::to_string(freePort());
  // Ends with a comma so that "servers" can follow directly. The rows that want the test port to
  // be the HTTP port leave this out and set "http_port" themselves.
  const std::string ports = R"("http_port":)" + std::to_string(http) +
                            R"(,"https_port":)" + std::to_string(https) + ",";
  // Begins with a comma because it follows the closing brace of the http app. It holds two more
  // apps, tls and pki, and the latter keeps Caddy from installing its root in the system's trust
  // store.
  const std::string tls =
      R"(,"tls":{"automation":{"policies":[{"issuers":[{"module":"internal"}]}]}},"pki":{"certificate_authorities":{"local":{"install_trust":false}}})";
  struct Case {
    const char* name;
    std::string http;   // the http app's members
    std::string into;   // the server entry that must hold the site
    std::string order;  // its routes' hosts afterwards
    bool fresh;         // a new entry, listening on the HTTPS port
  };
  // The choice follows the listeners. In the first two rows no entry listens on the HTTP or HTTPS
  // port, so a new one is made under a free name: srv0, or srv1 where srv0 is taken. In the others
  // an entry does listen on the HTTP port and receives the site. There "a" and "b" swap roles
  // between two rows, so picking the first entry by name would fail one of them.
  const std::vector<Case> cases = {
      {"no servers: srv0 on the HTTPS port", ports + R"("servers":{})", "srv0",
       "n.test", true},
      {"only another port: an entry of its own",
       ports + R"("servers":{"srv0":{"listen":["127.0.0.1:)" + port +
           R"("],"automatic_https":{"disable":true},"routes":[{"handle":[{"handler":"static_response","body":"c"}]}]}})",
       "srv1", "n.test", true},
      {"the entry on the HTTP port, which keeps its listener",
       R"("http_port":)" + port + R"(,"servers":{"a":{)" + listen +
           R"(},"b":{"listen":["127.0.0.1:)" + elsewhere + R"("]}})",
       "a", "n.test", false},
      {"the HTTP port's entry, before its catch-all",
       R"("http_port":)" + port + R"(,"servers":{"a":{"listen":["127.0.0.1:)" +
           elsewhere + R"("]},"b":{)" + listen +
           R"(,"routes":[{"handle":[{"handler":"static_response","body":"c"}]}]}})",
       "b", "n.test *", false},
      {"an explicit null is filled",
       R"("http_port":)" + port + R"(,"servers":{"srv0":{)" + listen +
           R"(,"routes":null}})",
       "srv0", "n.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caddy->load(J(R"({"apps":{"http":{)" + c.http + "}" + tls + "}}"));
    // Read back from Caddy instead of reusing the loaded text, so both sides of the comparison
    // come from the same source.
    json::Value before = caddy->config();
    ok("add_site", R"({"domain":"n.test","upstream":")" + site.dial() + "\"}");
    json::Value after = caddy->config();
    EXPECT_EQ(hostOrder(after, c.into.c_str()), c.order);
    // The expected tree is the old one with the new routes put in. The routes come from `after`
    // itself, so the comparison at the end says nothing about them; the host order above and the
    // request below check those.
    json::Value want = withRoutes(before, c.into, after);
    // A new entry has no earlier state to compare with, so it is copied whole into the expected
    // tree after its listener is checked. The comparison then covers the entries and apps around
    // it. The find() chain cannot meet a null here, since withRoutes has created those levels.
    if (c.fresh) {
      const json::Value& entry = after["apps"]["http"]["servers"][c.into];
      EXPECT_EQ(json::toCompact(entry["listen"]),
                "[\":" + std::to_string(https) + "\"]");
      want.find("apps")->find("http")->find("servers")->set(c.into, entry);
      EXPECT_EQ(tlsBody("n.test", https, "/x", "site /x"), "site /x");
    } else {
      EXPECT_TRUE(answersBody("n.test", "/x", "site /x"));
    }
    EXPECT_TRUE(want == after) << "only " << c.into << " may change";
  }
}

// Server names pass as one escaped path segment; names Caddy cannot address
// are refused before anything is written.
TEST_F(PlacementTest, ServerNamesInConfigurationPaths) {
  // The name holds a space, "?", "#" and "%". Left unescaped, "?" would start a query and "#" a
  // fragment, and the admin path would end early.
  EchoUpstream one("one"), two("two");
  const std::string listen = R"("listen":["127.0.0.1:)" + port +
                             R"("],"automatic_https":{"disable":true})";
  caddy->load(J(
      R"({"apps":{"http":{"http_port":)" + port +
      R"(,"servers":{"my srv?#%":{)" + listen +
      R"(,"routes":[{"handle":[{"handler":"static_response","body":"c"}]}]}}}}})"));
  ok("add_site", R"({"domain":"n.test","upstream":")" + one.dial() + "\"}");
  EXPECT_EQ(hostOrder(caddy->config(), "my srv?#%"), "n.test *");
  EXPECT_TRUE(answersBody("n.test", "/x", "one /x"));
  ok("update_upstream",
     R"({"domain":"n.test","upstream":")" + two.dial() + "\"}");
  ok("add_path_route",
     R"({"domain":"n.test","path":"/api","upstream":")" + one.dial() + "\"}");
  EXPECT_TRUE(answersBody("n.test", "/x", "two /x"));
  EXPECT_TRUE(answersBody("n.test", "/api/x", "one /api/x"));
  // With the site gone the request falls through to the catch-all again, which answers "c".
  ok("remove_site", R"({"domain":"n.test"})");
  EXPECT_TRUE(answersBody("n.test", "/x", "c"));
  // A write to a wrongly split or wrongly escaped name could leave a second server entry behind
  // while the first still works.
  json::Value servers = caddy->config()["apps"]["http"]["servers"];
  EXPECT_EQ(servers.asObject().size(), 1u) << "no junk entries";

  // A slash would split the name into two path segments, and "." and ".." are taken as steps
  // within a path, so escaping does not help with these.
  for (const char* name : {"a/b", ".", ".."}) {
    SCOPED_TRACE(name);
    json::Value cfg = J(
        R"({"apps":{"http":{"servers":{"x":{"routes":[{"match":[{"host":["s.test"]}],"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:9"}]}]}]}}}}})");
    json::Value* list = cfg.find("apps")->find("http")->find("servers");
    // The entry is stored under the awkward name as an object key of a whole configuration, which
    // needs no path to it. The copy has to be made before "x" is erased.
    list->set(name, *list->find("x"));
    list->erase("x");
    caddy->load(cfg);
    json::Value before = caddy->config();
    const std::string refusal =
        std::string("server name \"") + name +
        "\" cannot be edited through Caddy's admin API: a name holding "
        "\"/\", and the names \".\", \"..\" and \"\", have no configuration "
        "path";
    // All three tools must give the same refusal. s.test does exist in the entry, so for the other
    // two calls a "not found" reply would be wrong.
    EXPECT_EQ(
        session.call("add_site", R"({"domain":"n.test","upstream":"u:1"})")
            .text,
        refusal);
    EXPECT_EQ(session.call("remove_site", R"({"domain":"s.test"})").text,
              refusal);
    EXPECT_EQ(
        session
            .call("update_upstream", R"({"domain":"s.test","upstream":"u:1"})")
            .text,
        refusal);
    EXPECT_TRUE(caddy->config() == before);
  }
}

// One spoiled admin answer per row: the tool answers with an error and
// Caddy's configuration, read back directly, is exactly what it was.
TEST_F(PlacementTest, FailedExchangesLoseAndWriteNothing) {
  fs::path files = dir("files3", "f3 page");
  caddy->loadCaddyfile("named.test:" + port + " {\n\trespond \"named\"\n}\n:" +
                       port + " {\n\trespond \"catch-all\"\n}\n");
  // The list that add_site and add_file_server read and then write back in this test.
  const std::string routes = "/config/apps/http/servers/srv0/routes";
  // A tree that, taken at its word, would make a new server entry.
  const std::string lure = R"({"apps":{"http":{"servers":{"srv9":{}}}}})";
  // The error is a prefix because what follows it depends on the address or on the system's
  // wording.
  struct Case {
    const char* name;
    FaultRule rule;
    std::string error;  // the reply starts with it ("" = any error)
  };
  // Caddy 2.6 refuses a PUT onto an existing member with 500, later ones
  // with 409.
  const std::string kExists = "API error ";
  // Doubles as a mark: rows with exactly this prefix have their whole reply compared below, with
  // either status accepted.
  const std::string kExistsBody =
      ": {\"error\":\"[/config/apps/http/servers/srv0/routes] key already "
      "exists: routes\"}\n";
  // A call here reads /config/, then the routes list, and then writes with PATCH because the list
  // exists; each row spoils one of these steps. Two rows make the list look absent, with status
  // 400 or with null and no ETag. The tool then creates it with PUT, and Caddy itself refuses
  // because srv0 already has routes, so a false "absent" cannot overwrite them.
  const std::vector<Case> cases = {
      // A read reset before any byte of its answer goes once more, so the
      // fault spoils both.
      {"fetch reset",
       {"GET", "/config/", 0, Fault::kReset, 0, "", 2},
       "GET http://"},
      {"fetch truncated",
       {"GET", "/config/", 0, Fault::kTruncate},
       "GET http://"},
      {"routes read truncated",
       {"GET", routes, 0, Fault::kTruncate},
       "GET http://"},
      {"fetch cut before its last chunk",
       {"GET", "/config/", 0, Fault::kCutBeforeEnd},
       "GET http://"},
      {"fetch shorter than its Content-Length",
       {"GET", "/config/", 0, Fault::kShortLength, 0, lure},
       "GET http://"},
      {"fetch garbled", {"GET", "/config/", 0, Fault::kGarbleBody}, ""},
      {"fetch status line garbled",
       {"GET", "/config/", 0, Fault::kGarbleStatus},
       "GET http://"},
      {"fetch timed out", {"GET", "/config/", 0, Fault::kStall}, "GET http://"},
      {"fetch refused 503",
       {"GET", "/config/", 0, Fault::kAnswer, 503, "busy"},
       "API error 503: busy"},
      {"fetch refused 500",
       {"GET", "/config/", 0, Fault::kAnswer, 500, "{\"error\":\"x\"}"},
       "API error 500: "},
      {"routes read reset",
       {"GET", routes, 0, Fault::kReset, 0, "", 2},
       "GET http://"},
      {"routes read cut before its last chunk",
       {"GET", routes, 0, Fault::kCutBeforeEnd},
       "GET http://"},
      {"routes read timed out",
       {"GET", routes, 0, Fault::kStall},
       "GET http://"},
      {"routes read garbled", {"GET", routes, 0, Fault::kGarbleBody}, ""},
      {"routes read refused 404",
       {"GET", routes, 0, Fault::kAnswer, 404, "gone"},
       "API error 404: gone"},
      {"routes read refused 503",
       {"GET", routes, 0, Fault::kAnswer, 503, "busy"},
       "API error 503: busy"},
      {"routes read 400 counts as absent: the create is refused",
       {"GET", routes, 0, Fault::kAnswer, 400, "{}"},
       kExists},
      {"routes read null without an ETag: the create is refused",
       {"GET", routes, 0, Fault::kAnswer, 200, "null"},
       kExists},
      {"write refused 503",
       {"PATCH", routes, 0, Fault::kAnswer, 503, "busy"},
       "API error 503: busy"},
      {"write reset before it reaches Caddy",
       {"PATCH", routes, 0, Fault::kResetUnsent},
       "PATCH http://"},
  };
  // Both tools insert a site but build different handlers. No request for n.test is sent in this
  // test, so its upstream need not exist.
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"add_site", R"({"domain":"n.test","upstream":"127.0.0.1:9"})"},
      {"add_file_server",
       R"({"domain":"f.test","root":")" + files.string() + "\"}"},
  };
  // Only the tools go through the proxy; the checks read Caddy directly and are not touched by the
  // fault. The one-second timeout bounds how long the stalled rows wait.
  FaultProxy proxy(caddy->adminHost);
  Session through(proxy.host(), std::chrono::milliseconds(1000));
  // Taken once for the whole table. No row may write, so the same snapshot holds for all of them,
  // and a write in one row would also fail those after it.
  const json::Value before = caddy->config();
  for (const Case& c : cases) {
    for (const auto& [tool, args] : tools) {
      SCOPED_TRACE(std::string(c.name) + " / " + tool);
      proxy.arm(c.rule);
      ToolReply r = through.call(tool, args);
      // Without this a rule that matched no request would go unnoticed, and an error from another
      // cause could pass for the expected one.
      EXPECT_TRUE(proxy.fired());
      EXPECT_TRUE(r.isError) << r.text;
      // Asks whether the reply starts with the expected text. An empty prefix matches at position
      // 0 and so accepts any error.
      EXPECT_EQ(r.text.rfind(c.error, 0), 0u) << r.text;
      if (c.error == kExists) {
        EXPECT_TRUE(r.text == "API error 500" + kExistsBody ||
                    r.text == "API error 409" + kExistsBody)
            << r.text;
      }
      EXPECT_TRUE(caddy->config() == before)
          << json::toCompact(caddy->config());
      EXPECT_TRUE(answersBody("other.test", "/", "catch-all"));
    }
  }
  // The same calls through the quiet proxy do write.
  proxy.arm({});
  // The counterpart to the table: with the same arguments, session and proxy but no fault, both
  // calls succeed, so the errors above came from the faults.
  for (const auto& [tool, args] : tools) {
    ToolReply r = through.call(tool, args);
    EXPECT_FALSE(r.isError) << r.text;
  }
  EXPECT_EQ(hostOrder(caddy->config()), "named.test n.test f.test *");
  EXPECT_TRUE(answersBody("f.test", "/page.txt", "f3 page"));
}

}  // namespace
}  // namespace routelark::testing
