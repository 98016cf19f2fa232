// The site tools against a real Caddy, each effect proven by a request
// through Caddy's HTTP port.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "caddy_env.h"
#include "fake_admin.h"
#include "probe.h"

namespace routelark::testing {
namespace {

// Drives the site tools through one session against a running Caddy and judges each change by what
// a client then gets through the HTTP port. A test starts from an empty route list, registers echo
// upstreams as sites or path routes, and sends requests by host name. An echo answers with its own
// name and the path it saw, so the body tells which proxy took the request. Where traffic cannot
// show the effect, the reply text or the configuration read back is checked instead. The tests
// share one Caddy, so they rely on SetUp to clear what the previous one left.
class TrafficTest : public ::testing::Test {
 protected:
  void SetUp() override { caddy->loadRoutes("[]"); }
  // For calls that must succeed. A refusal is recorded with the tool's name and text, but the test
  // goes on, so cleanup after the call still runs. Calls expected to fail go to session.call
  // directly.
  ToolReply ok(const std::string& tool, const std::string& args) {
    ToolReply r = session.call(tool, args);
    EXPECT_FALSE(r.isError) << tool << ": " << r.text;
    return r;
  }
  // Built with the fixture object, before SetUp runs, so caddy must already be set by then.
  Session session{caddy->adminHost};
};

TEST_F(TrafficTest, SiteLifecycle) {
  EchoUpstream one("one"), two("two");
  ok("add_site", R"({"domain":"s.test","upstream":")" + one.dial() + "\"}");
  EXPECT_TRUE(answersBody("s.test", "/x", "one /x"));
  // The empty body is what Caddy gives for a host that no route takes: the new route must match on
  // its host and not act as a catch-all.
  EXPECT_TRUE(answersBody("elsewhere.test", "/x", ""))
      << "other hosts are not proxied";
  ok("update_upstream",
     R"({"domain":"s.test","upstream":")" + two.dial() + "\"}");
  EXPECT_TRUE(answersBody("s.test", "/x", "two /x"));
  // No second site route for the same domain.
  json::Value before = caddy->config();
  // Host names compare without regard to case, so S.test collides with s.test, while the error
  // repeats the name as the caller typed it.
  ToolReply again = session.call(
      "add_site", R"({"domain":"S.test","upstream":")" + one.dial() + "\"}");
  EXPECT_TRUE(again.isError);
  EXPECT_EQ(again.text,
            "site already exists: S.test (use update_upstream or remove_site)");
  EXPECT_TRUE(caddy->config() == before) << "nothing is written";
  ok("remove_site", R"({"domain":"s.test"})");
  // Waits for the answer of a host without a route, 200 with nothing in it, since a reply from the
  // old route may still arrive just after the change. The expectations below check the returned
  // answer itself.
  HttpAnswer gone = getWhen("s.test", "/x", [](const HttpAnswer& a) {
    return a.status == 200 && a.body.empty();
  });
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "");
  // With the only site gone the server entry's routes read as null, not as an empty array, so code
  // that walks them must cope with that.
  EXPECT_TRUE(
      caddy->config()["apps"]["http"]["servers"]["srv0"]["routes"].isNull());
}

TEST_F(TrafficTest, HttpUrlUpstreamsGiveWorkingProxies) {
  EchoUpstream one("one"), two("two"), api("api");
  // Caddy dials a bare host:port, so the scheme cannot go into the configuration as given; the
  // reply still shows the URL as typed.
  ToolReply r = ok("add_site", R"({"domain":"u.test","upstream":"http://)" +
                                   one.dial() + "\"}");
  EXPECT_EQ(r.text, "\u2705 Added u.test \u2192 http://" + one.dial());
  EXPECT_TRUE(answersBody("u.test", "/x", "one /x"));
  // The trailing slash after the port must be dropped as well, or the address could not be dialed.
  ok("update_upstream",
     R"({"domain":"u.test","upstream":"http://)" + two.dial() + "/\"}");
  EXPECT_TRUE(answersBody("u.test", "/x", "two /x"));
  ok("add_path_route",
     R"({"domain":"u.test","path":"/api","upstream":"http://)" + api.dial() +
         "\"}");
  EXPECT_TRUE(answersBody("u.test", "/api/v", "api /api/v"));
  EXPECT_TRUE(answersBody("u.test", "/", "two /"));
}

TEST_F(TrafficTest, PathRoutesAreReachableAndRemovable) {
  EchoUpstream site("site"), api("api"), docs("docs");
  ok("add_site", R"({"domain":"p.test","upstream":")" + site.dial() + "\"}");
  ok("add_path_route",
     R"({"domain":"p.test","path":"/api","upstream":")" + api.dial() + "\"}");
  ok("add_path_route",
     R"({"domain":"p.test","path":"/docs","upstream":")" + docs.dial() + "\"}");
  EXPECT_TRUE(answersBody("p.test", "/api/x", "api /api/x"));
  EXPECT_TRUE(answersBody("p.test", "/docs/a/b", "docs /docs/a/b"));
  EXPECT_TRUE(answersBody("p.test", "/", "site /"));
  EXPECT_TRUE(answersBody("p.test", "/api", "site /api"))
      << "/api alone does not match /api/*";
  ToolReply sites = ok("list_sites", "{}");
  // Every upstream of the site, in configuration order: the path routes
  // stand before the catch-all.
  EXPECT_EQ(sites.text, "\U0001F4CD p.test\n   \u2192 [" + api.dial() + " " +
                            docs.dial() + " " + site.dial() + "]\n\n");
  ok("remove_path_route", R"({"domain":"p.test","path":"/api"})");
  EXPECT_TRUE(answersBody("p.test", "/api/x", "site /api/x"));
  EXPECT_TRUE(answersBody("p.test", "/docs/x", "docs /docs/x"));
}

TEST_F(TrafficTest, PathRouteIntoAnOldLayoutSiteIsReachable) {
  EchoUpstream site("site"), api("api");
  // Made the old way: the catch-all route first, a path route after it.
  caddy->loadRoutes(
      R"([{"match":[{"host":["o.test"]}],"terminal":true,"handle":[{"handler":"subroute","routes":[
      {"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":")" +
      site.dial() + R"("}]}]},
      {"match":[{"path":["/old/*"]}],"handle":[{"handler":"static_response","body":"never"}]}]}]}])");
  EXPECT_TRUE(answersBody("o.test", "/old/x", "site /old/x"));
  ok("add_path_route",
     R"({"domain":"o.test","path":"/api","upstream":")" + api.dial() + "\"}");
  EXPECT_TRUE(answersBody("o.test", "/api/x", "api /api/x"));
}

TEST_F(TrafficTest, ReviewEnvironment) {
  EchoUpstream review("review"), wip("wip");
  // The session exists already, so the tool has to pick the domain up after the session was
  // constructed.
  setenv("REVIEW_DOMAIN", "review.test", 1);
  ok("add_site",
     R"({"domain":"review.test","upstream":")" + review.dial() + "\"}");
  std::string port = wip.dial().substr(wip.dial().find(':') + 1);
  ToolReply r =
      ok("add_wip_environment", R"({"project":"shop","port":)" + port + "}");
  // Unset before the checks so that later tests in this process do not see the variable.
  unsetenv("REVIEW_DOMAIN");
  EXPECT_EQ(
      r.text,
      "\u2705 Added WIP https://review.test/shop/wip/* \u2192 localhost:" +
          port);
  // The prefix is not stripped: the upstream receives the full /shop/wip/index.
  EXPECT_TRUE(
      answersBody("review.test", "/shop/wip/index", "wip /shop/wip/index"));
  EXPECT_TRUE(answersBody("review.test", "/", "review /"));
}

TEST_F(TrafficTest, HeadersReachUpstreamAndClientOnPathRoutesToo) {
  EchoUpstream site("site"), api("api");
  ok("add_site", R"({"domain":"h.test","upstream":")" + site.dial() + "\"}");
  ok("add_path_route",
     R"({"domain":"h.test","path":"/api","upstream":")" + api.dial() + "\"}");
  ok("add_request_header",
     R"({"domain":"h.test","header":"X-Trace","value":"t1"})");
  ok("add_response_header",
     R"({"domain":"h.test","header":"x-frame-options","value":"DENY"})");
  for (const char* path : {"/", "/api/x"}) {
    SCOPED_TRACE(path);
    // The echo upstream sends request headers back with an X-Echo- prefix, which makes X-Trace
    // visible here. Waiting for both headers avoids judging an answer given between the two
    // changes.
    HttpAnswer a = getWhen("h.test", path, [](const HttpAnswer& x) {
      return x.headers.count("X-Frame-Options") != 0 &&
             x.headers.count("X-Echo-X-Trace") != 0;
    });
    EXPECT_EQ(a.headers["X-Frame-Options"], "DENY");
    EXPECT_EQ(a.headers["X-Echo-X-Trace"], "t1");
  }
}

TEST_F(TrafficTest, BasicAuthGuardsTheWholeSite) {
  EchoUpstream site("site"), api("api");
  ok("add_site", R"({"domain":"a.test","upstream":")" + site.dial() + "\"}");
  ok("add_path_route",
     R"({"domain":"a.test","path":"/api","upstream":")" + api.dial() + "\"}");
  ok("add_basic_auth",
     R"({"domain":"a.test","username":"ann","password":"first pass"})");
  // An empty password is accepted, and the second account joins the first instead of replacing it:
  // ann and bob both get in below.
  ok("add_basic_auth", R"({"domain":"a.test","username":"bob","password":""})");
  // Added while auth is in place, so that the end of the test can show that removing auth leaves
  // other handlers alone.
  ok("add_response_header",
     R"({"domain":"a.test","header":"X-After-Auth","value":"1"})");
  EXPECT_TRUE(answersStatus("a.test", "/", 401));
  EXPECT_TRUE(answersStatus("a.test", "/api/x", 401));
  EXPECT_TRUE(answersStatus("a.test", "/", 401,
                            {{"Authorization", basic("ann", "wrong")}}));
  HttpAnswer in = getWhen("a.test", "/api/x",
                          [](const HttpAnswer& a) { return a.status == 200; },
                          {{"Authorization", basic("ann", "first pass")}});
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, "api /api/x");
  EXPECT_TRUE(
      answersStatus("a.test", "/", 200, {{"Authorization", basic("bob", "")}}));
  ToolReply site_ = ok("get_site", R"({"domain":"a.test"})");
  EXPECT_NE(site_.text.find("Auth: true\n"), std::string::npos);
  // The password must not be stored in plain text anywhere in the configuration.
  EXPECT_EQ(json::toCompact(caddy->config()).find("first pass"),
            std::string::npos);

  // Caddy itself refuses a second account of the same name.
  ToolReply dup =
      session.call("add_basic_auth",
                   R"({"domain":"a.test","username":"ann","password":"x"})");
  EXPECT_TRUE(dup.isError);
  // Only the start is compared, since the rest of the message is Caddy's own wording.
  EXPECT_EQ(dup.text.rfind("API error 500: ", 0), 0u) << dup.text;

  // No user name is given: one call drops both accounts, and the path route opens together with
  // the site.
  ok("remove_basic_auth", R"({"domain":"a.test"})");
  EXPECT_TRUE(answersBody("a.test", "/api/x", "api /api/x"));
  HttpAnswer after = getWhen("a.test", "/", [](const HttpAnswer& a) {
    return a.headers.count("X-After-Auth") != 0;
  });
  EXPECT_EQ(after.headers["X-After-Auth"], "1");
}

TEST_F(TrafficTest, FileServer) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(caddy->scratch) / "site1",
           root2 = fs::path(caddy->scratch) / "site2";
  // A dot folder below the root and a dot file directly in it check that hiding works at both
  // depths.
  fs::create_directories(root / "dir" / ".git");
  fs::create_directories(root2);
  std::ofstream(root / "dir" / "page.txt") << "page";
  std::ofstream(root / "dir" / ".git" / "config") << "secret";
  std::ofstream(root / ".env") << "KEY=1";
  std::ofstream(root2 / "page.txt") << "new root";
  ToolReply r = ok("add_file_server",
                   R"({"domain":"f.test","root":")" + root.string() + "\"}");
  EXPECT_EQ(r.text, "\u2705 Added file server f.test \u2192 " + root.string() +
                        " (browse: false)");
  // Shares the root with f.test, so a later root change on f.test that leaked into b.test would
  // show.
  ok("add_file_server",
     R"({"domain":"b.test","root":")" + root.string() + R"(","browse":true})");
  EXPECT_TRUE(answersBody("f.test", "/dir/page.txt", "page"));
  EXPECT_TRUE(answersStatus("f.test", "/.env", 404));
  EXPECT_TRUE(answersStatus("f.test", "/dir/.git/config", 404));
  EXPECT_TRUE(answersStatus("f.test", "/dir/", 404))
      << "no listing without browse";
  HttpAnswer listing = getWhen(
      "b.test", "/dir/", [](const HttpAnswer& a) { return a.status == 200; });
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("page.txt"), std::string::npos);
  EXPECT_EQ(listing.body.find(".git"), std::string::npos)
      << "hidden in listings too";

  ok("update_file_root",
     R"({"domain":"f.test","root":")" + root2.string() + "\"}");
  // page.txt lies at the top of root2 only; in the first root it is under dir/, so this body
  // proves the switch.
  EXPECT_TRUE(answersBody("f.test", "/page.txt", "new root"));
  EXPECT_TRUE(answersBody("b.test", "/dir/page.txt", "page"));

  // Nothing to re-point or dress on a file site: an error, and no write.
  json::Value before = caddy->config();
  ToolReply up = session.call("update_upstream",
                              R"({"domain":"f.test","upstream":"x:1"})");
  EXPECT_EQ(up.text, "no reverse proxy found for: f.test");
  ToolReply hdr = session.call(
      "add_request_header", R"({"domain":"f.test","header":"X","value":"1"})");
  EXPECT_EQ(hdr.text, "no reverse proxy found for: f.test");
  EXPECT_TRUE(caddy->config() == before);
}

TEST_F(TrafficTest, RacingWritersNeverLoseAnUpdate) {
  EchoUpstream up("up");
  ok("add_site", R"({"domain":"seed.test","upstream":")" + up.dial() + "\"}");
  // One list per writer: each thread appends only to its own, and they are read after both joins,
  // so no lock is needed.
  std::vector<std::string> succeeded[2];
  auto writer = [&](int w) {
    Session own(caddy->adminHost);
    for (int i = 0; i < 15; ++i) {
      std::string tag = "w" + std::to_string(w) + "-" + std::to_string(i);
      // Even rounds add a header to the shared seed.test, odd rounds add a new site: writer 0
      // starts with X-w0-0, then w0-1.test. Both kinds edit the same route list, which is what
      // makes the writers collide.
      bool site = i % 2 == 1;
      ToolReply r = site ? own.call("add_site", R"({"domain":")" + tag +
                                                    R"(.test","upstream":")" +
                                                    up.dial() + "\"}")
                         : own.call("add_request_header",
                                    R"({"domain":"seed.test","header":"X-)" +
                                        tag + R"(","value":"1"})");
      if (!r.isError) {
        succeeded[w].push_back(site ? tag + ".test" : "X-" + tag);
      } else {
        // Refused because the other writer changed the routes in between;
        // or lost in transit: Caddy replaces its admin server after every
        // configuration change, and a request arriving just then is refused,
        // reset or gets "Empty reply from server" (seen with 2.11.4, and with
        // 2.6.2 on a busy machine). Only the changes reported as made must
        // all be there.
        bool conflict = r.text.rfind("API error 412: ", 0) == 0;
        // A failed exchange is recognised by the admin URL in its error text.
        bool transport = r.text.find(" http://" + caddy->adminHost + "/") !=
                         std::string::npos;
        bool dropped =
            r.text.find("Empty reply from server") != std::string::npos ||
            r.text.find("Connection reset by peer") != std::string::npos;
        EXPECT_TRUE(conflict || transport || dropped) << r.text;
      }
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  std::string all = json::toCompact(caddy->config());
  std::size_t total = 0;
  for (const auto& list : succeeded) {
    for (const std::string& name : list) {
      ++total;
      // The quotes make the search match a whole JSON string, not part of a longer name. The check
      // runs one way only: a change reported as failed may still be present, because its reply can
      // be lost after Caddy applied it.
      EXPECT_NE(all.find("\"" + name + "\""), std::string::npos)
          << name << " was lost";
    }
  }
  // Without this the test would pass with nothing checked if every call had been refused.
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace routelark::testing
