// The site tools on the shapes real sites take (site_patterns/): Caddyfiles
// adapted by the running Caddy and JSON written the way Caddy's JSON docs
// show it, loaded through /load on the test's own loopback ports. Each call
// is judged by its reply, by traffic through Caddy on every scheme the name
// is served on, and by the configuration read back: the routes that do not
// name the site are left as they were.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "caddy_env.h"
#include "differential.h"
#include "fake_admin.h"

namespace routelark::testing {
namespace {

namespace fs = std::filesystem;

// A request through Caddy: "http://HOST/PATH" on the HTTP port,
// "https://HOST/PATH" on the HTTPS port (plain HTTP there: the fixtures are
// loaded without TLS, which routes alike), "dash://HOST/PATH" on the
// fixture's own extra port.
struct Probe {
  std::string url;
  // The body; "#NNN" for the status alone; "#none" for nothing served (no
  // listener, or Caddy's empty 200 for a host no route takes).
  std::string want;
  std::map<std::string, std::string> headers{};
};

struct Call {
  std::string tool;
  std::string args;
  // Exact; or the start when it ends with "..."; or, when it starts with
  // "~", pieces separated by "|" that must each appear.
  std::string reply;
  bool error = false;
};

struct Case {
  const char* fixture;
  std::vector<Call> calls;
  std::vector<Probe> after;
  bool restores = false;  // the calls together leave the loaded config
  // What the fixture answers once loaded, before any call: the ground the
  // probes after stand on.
  std::vector<Probe> before{};
};

struct Answer {
  int status = 0;
  std::string body;
};

class SitePatterns : public ::testing::Test {
 protected:
  void SetUp() override {
    http = freePort();
    https = freePort();
    dash = freePort();
    root = fs::path(caddy->scratch) / "patterns-one";
    root2 = fs::path(caddy->scratch) / "patterns-two";
    for (const auto& [dir, word] : {std::pair{root, "one"}, {root2, "two"}}) {
      fs::create_directories(dir / "static");
      std::ofstream(dir / "page.txt") << word << " page";
      std::ofstream(dir / "index.html") << word << " index";
      std::ofstream(dir / "static" / "page.txt") << word << " static";
    }
  }

  std::string fill(std::string s) const {
    using diff::replaceAll;
    replaceAll(s, "UP1", up1.dial());
    replaceAll(s, "UP2", up2.dial());
    replaceAll(s, "NEW", fresh.dial());
    replaceAll(s, "ROOT2", root2.string());
    replaceAll(s, "ROOT", root.string());
    replaceAll(s, "HTTPS_PORT", std::to_string(https));
    replaceAll(s, "HTTP_PORT", std::to_string(http));
    replaceAll(s, "DASH", std::to_string(dash));
    return s;
  }

  // Loads a fixture: a Caddyfile goes through the running Caddy's adapter
  // first, with the global options that keep every listener on loopback.
  void load(const std::string& fixture) {
    caddy->ensureRunning();
    std::string text =
        fill(diff::readFile(fs::path(ROUTELARK_PATTERNS_DIR) / fixture));
    Result<json::Value> config = diff::fixtureConfig(
        text, fixture.ends_with(".caddyfile"), {http, https});
    ASSERT_TRUE(config.ok()) << config.error();
    caddy->load(std::move(*config));
  }

  Answer fetch(const Probe& p) const {
    std::size_t colon = p.url.find("://");
    std::string scheme = p.url.substr(0, colon);
    std::string rest = p.url.substr(colon + 3);
    std::string host = rest.substr(0, rest.find('/'));
    std::string path = rest.substr(host.size());
    int port = scheme == "https" ? https : scheme == "dash" ? dash : http;
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::seconds(2));
    c.set_read_timeout(std::chrono::seconds(5));
    httplib::Headers h{{"Host", host}};
    for (const auto& [k, v] : p.headers) h.emplace(k, fill(v));
    httplib::Result r = c.Get(path, h);
    Answer a;
    if (r) {
      a.status = r->status;
      a.body = r->body;
    }
    return a;
  }

  static bool meets(const Answer& a, const std::string& want) {
    if (want == "#none")
      return a.status == 0 || (a.status == 200 && a.body.empty());
    if (want.starts_with("#"))
      return a.status == std::atoi(want.c_str() + 1);
    return a.status == 200 && a.body == want;
  }

  // Caddy's old server may answer for a moment after a change: asks again
  // until the answer comes or two seconds pass.
  std::string probe(const Probe& p) const {
    std::string want = fill(p.want);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Answer a;
    do {
      a = fetch(p);
      if (meets(a, want))
        return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return p.url + " answered " + std::to_string(a.status) + " \"" + a.body +
           "\", want " + want;
  }

  void expectReply(const ToolReply& r, const Call& c) const {
    std::string want = fill(c.reply);
    EXPECT_EQ(r.isError, c.error) << r.text;
    if (want.starts_with("~")) {
      std::stringstream pieces(want.substr(1));
      for (std::string piece; std::getline(pieces, piece, '|');)
        EXPECT_NE(r.text.find(piece), std::string::npos)
            << "\"" << piece << "\" not in: " << r.text;
    } else if (want.ends_with("...")) {
      EXPECT_EQ(r.text.substr(0, want.size() - 3),
                want.substr(0, want.size() - 3));
    } else {
      EXPECT_EQ(r.text, want);
    }
  }

  int http = 0, https = 0, dash = 0;
  fs::path root, root2;
  EchoUpstream up1{"one"}, up2{"two"}, fresh{"new"};
};

// Every server entry's routes that do not name `name`, in order.
std::vector<std::string> others(const json::Value& config,
                                const std::string& name) {
  std::vector<std::string> out;
  for (const json::Member& s : config["apps"]["http"]["servers"].asObject()) {
    for (const json::Value& r : s.value["routes"].asArray()) {
      std::string text = json::toCompact(r);
      if (text.find(name) == std::string::npos)
        out.push_back(s.key + " " + text);
    }
  }
  return out;
}

TEST_F(SitePatterns, EveryToolOnEveryPattern) {
  const std::string ann = basic("ann", "pw");
  const std::map<std::string, std::string> token{{"X-Token", "good"}};
  const std::vector<Case> cases = {
      // One block for http:// and https://: two server entries.
      {"two_schemes.caddyfile",
       {{"remove_site", R"({"domain":"legacy.test"})",
         "\u2705 Removed legacy.test"}},
       {{"http://legacy.test/x", "#none"}, {"https://legacy.test/x", "#none"}}},
      {"two_schemes.caddyfile",
       {{"add_basic_auth",
         R"({"domain":"legacy.test","username":"ann","password":"pw"})",
         "\u2705 Added basic auth for legacy.test (user: ann)"}},
       {{"http://legacy.test/x", "#401"},
        {"https://legacy.test/x", "#401"},
        {"http://legacy.test/x", "one /x", {{"Authorization", ann}}},
        {"https://legacy.test/x", "one /x", {{"Authorization", ann}}}}},
      {"two_schemes.caddyfile",
       {{"update_upstream", R"({"domain":"legacy.test","upstream":"NEW"})",
         "\u2705 Updated legacy.test \u2192 NEW"}},
       {{"http://legacy.test/x", "new /x"},
        {"https://legacy.test/x", "new /x"}}},
      {"two_schemes.caddyfile",
       {{"list_sites", "{}", "\U0001F4CD legacy.test\n   \u2192 [UP1]\n\n"}},
       {}},
      // A host + path route in front of the host-only one.
      {"admin_then_host.caddyfile",
       {{"get_site", R"({"domain":"app.test"})",
         "Domain: app.test\nServer: srv0\nUpstreams: [UP2 UP1]\nAuth: "
         "false\n..."}},
       {}},
      {"admin_then_host.caddyfile",
       {{"update_upstream", R"({"domain":"app.test","upstream":"NEW"})",
         "\u2705 Updated app.test \u2192 NEW"}},
       {{"https://app.test/x", "new /x"},
        {"https://app.test/", "new /"},
        {"https://app.test/admin/x", "two /admin/x"}}},
      {"admin_then_host.caddyfile",
       {{"add_basic_auth",
         R"({"domain":"app.test","username":"ann","password":"pw"})",
         "\u2705 Added basic auth for app.test (user: ann)"}},
       {{"https://app.test/x", "#401"},
        {"https://app.test/admin/x", "#401"},
        {"https://app.test/x", "one /x", {{"Authorization", ann}}},
        {"https://app.test/admin/x",
         "two /admin/x",
         {{"Authorization", ann}}}}},
      // The JSON docs' HSTS route for two names before their own routes.
      {"hsts_docs.json",
       {{"list_sites", "{}",
         "\U0001F4CD shop.test\n   \u2192 [UP1]\n\n\U0001F4CD blog.test\n   "
         "\u2192 [UP2]\n\n"}},
       {}},
      {"hsts_docs.json",
       {{"update_upstream", R"({"domain":"shop.test","upstream":"NEW"})",
         "\u2705 Updated shop.test \u2192 NEW"}},
       {{"https://shop.test/x", "new /x"}, {"https://blog.test/x", "two /x"}}},
      {"hsts_docs.json",
       {{"add_basic_auth",
         R"({"domain":"shop.test","username":"ann","password":"pw"})",
         "\u2705 Added basic auth for shop.test (user: ann)"}},
       {{"https://shop.test/x", "#401"},
        {"https://shop.test/x", "one /x", {{"Authorization", ann}}},
        {"https://blog.test/x", "two /x"}}},
      // forward_auth: a gateway (the fixture's own port) in front of the
      // site's proxy.
      {"forward_auth.caddyfile",
       {{"update_upstream", R"({"domain":"fa.test","upstream":"NEW"})",
         "\u2705 Updated fa.test \u2192 NEW"}},
       {{"https://fa.test/x", "#401"}, {"https://fa.test/x", "new /x", token}},
       false,
       {{"https://fa.test/x", "#401"}, {"https://fa.test/x", "one /x", token}}},
      {"forward_auth.caddyfile",
       {{"add_path_route",
         R"({"domain":"fa.test","path":"/new","upstream":"NEW"})",
         "\u2705 Added fa.test/new/* \u2192 NEW"}},
       {{"https://fa.test/new/x", "#401"},
        {"https://fa.test/new/x", "new /new/x", token},
        {"https://fa.test/x", "one /x", token}}},
      // try_files rewrites every request it finds no file for.
      {"try_files.caddyfile",
       {{"add_path_route",
         R"({"domain":"spa.test","path":"/new","upstream":"NEW"})",
         "\u2705 Added spa.test/new/* \u2192 NEW"}},
       {{"https://spa.test/new/x", "new /new/x"},
        {"https://spa.test/page.txt", "one page"},
        {"https://spa.test/no/such", "one index"}}},
      // A header matcher in front of the default proxy.
      {"mobile.caddyfile",
       {{"add_path_route",
         R"({"domain":"m.test","path":"/new","upstream":"NEW"})",
         "\u2705 Added m.test/new/* \u2192 NEW"}},
       {{"https://m.test/new/x", "new /new/x", {{"User-Agent", "A Mobile B"}}},
        {"https://m.test/new/x", "new /new/x"},
        {"https://m.test/x", "two /x", {{"User-Agent", "A Mobile B"}}},
        {"https://m.test/x", "one /x"}}},
      // One named matcher with two paths behind a redirect.
      {"moved.caddyfile",
       {{"remove_path_route", R"({"domain":"mv.test","path":"/legacy"})",
         "\u2705 Removed mv.test/legacy/*"}},
       {{"https://mv.test/old-pricing", "#301"},
        {"https://mv.test/legacy/x", "one /legacy/x"}},
       false,
       {{"https://mv.test/old-pricing", "#301"},
        {"https://mv.test/legacy/x", "#301"}}},
      // The upstream is a placeholder that map fills.
      {"map_backend.caddyfile",
       {{"update_upstream", R"({"domain":"map.test","upstream":"NEW"})",
         "~{backend}", true}},
       {{"https://map.test/a", "two /a"}, {"https://map.test/x", "one /x"}}},
      // php_fastcgi's file matchers decide nothing of these edits.
      {"php_files.caddyfile",
       {{"add_path_route",
         R"({"domain":"phpx.test","path":"/new","upstream":"NEW"})",
         "\u2705 Added phpx.test/new/* \u2192 NEW"}},
       {{"https://phpx.test/new/x", "new /new/x"},
        {"https://phpx.test/page.txt", "one page"}}},
      {"php_files.caddyfile",
       {{"update_file_root", R"({"domain":"phpx.test","root":"ROOT2"})",
         "\u2705 Updated phpx.test root \u2192 ROOT2"}},
       {{"https://phpx.test/page.txt", "two page"}}},
      // A wildcard block with an inner named handler.
      {"wildcard_inner.caddyfile",
       {{"add_path_route",
         R"({"domain":"*.corp.test","path":"/new","upstream":"NEW"})",
         "\u2705 Added *.corp.test/new/* \u2192 NEW"}},
       {{"https://wiki.corp.test/new/x", "new /new/x"},
        {"https://x.corp.test/new/x", "new /new/x"},
        {"https://wiki.corp.test/x", "one /x"},
        {"https://x.corp.test/", "corp"}}},
      {"wildcard_inner.caddyfile",
       {{"add_path_route",
         R"({"domain":"wiki.corp.test","path":"/new","upstream":"NEW"})",
         "\u2705 Added wiki.corp.test/new/* \u2192 NEW"}},
       {{"https://wiki.corp.test/new/x", "new /new/x"},
        {"https://x.corp.test/new/x", "corp"}}},
      {"wildcard_inner.caddyfile",
       {{"get_site", R"({"domain":"*.corp.test"})", "~Upstreams: [UP1]"}},
       {}},
      // Two basicauth blocks: a request must pass both.
      {"two_basicauth.caddyfile",
       {{"add_basic_auth",
         R"({"domain":"ba.test","username":"carl","password":"pw3"})",
         "\u2705 Added basic auth for ba.test (user: carl)"}},
       {{"https://ba.test/x", "#401"},
        {"https://ba.test/x",
         "one /x",
         {{"Authorization", basic("carl", "pw3")}}}}},
      // An authentication handler after the file server never runs.
      {"route_files_then_auth.caddyfile",
       {{"get_site", R"({"domain":"ra.test"})", "~Auth: false"}},
       {{"https://ra.test/page.txt", "one page"}}},
      {"route_files_then_auth.caddyfile",
       {{"add_basic_auth",
         R"({"domain":"ra.test","username":"carl","password":"pw3"})",
         "\u2705 Added basic auth for ra.test (user: carl)"}},
       {{"https://ra.test/page.txt", "#401"},
        {"https://ra.test/page.txt",
         "one page",
         {{"Authorization", basic("carl", "pw3")}}}}},
      // Debian's stock catch-all on a port of its own.
      {"stock_debian.caddyfile",
       {{"list_sites", "{}", "~\U0001F4CD |:DASH|(every other host)"},
        {"caddy_status", "{}", "\u2705 Caddy running (1 sites configured)"}},
       {{"dash://any.test/page.txt", "one page"}}},
      // An unconditional rewrite before the file server.
      {"rewrite_all.caddyfile",
       {{"add_path_route",
         R"({"domain":"b.test","path":"/new","upstream":"NEW"})",
         "\u2705 Added b.test/new/* \u2192 NEW"}},
       {{"http://b.test/new/x", "new /new/x"},
        {"http://b.test/any", "one page"}}},
      // A proxy that a catch-all responder shadows on every path.
      {"shadowed_proxy.caddyfile",
       {{"get_site", R"({"domain":"dead.test"})", "~Upstreams: []"}},
       {}},
      {"shadowed_proxy.caddyfile",
       {{"update_upstream", R"({"domain":"dead.test","upstream":"NEW"})",
         "no reverse proxy found for: dead.test", true}},
       {{"https://dead.test/x", "hi"}}},
      // The only file server serves /static/*.
      {"files_under_static.caddyfile",
       {{"update_file_root", R"({"domain":"fs.test","root":"ROOT2"})",
         "\u2705 Updated fs.test root \u2192 ROOT2"}},
       {{"https://fs.test/static/page.txt", "two static"},
        {"https://fs.test/x", "one /x"}}},
      {"files_under_static.caddyfile",
       {{"remove_path_route", R"({"domain":"fs.test","path":"/nothing"})",
         "site or path not found: fs.test/nothing", true}},
       {}},
      // The JSON docs' proxy directly in the host route's handle.
      {"proxy_in_handle.json",
       {{"add_path_route",
         R"({"domain":"direct.test","path":"/new","upstream":"NEW"})",
         "\u2705 Added direct.test/new/* \u2192 NEW"}},
       {{"https://direct.test/new/x", "new /new/x"},
        {"https://direct.test/x", "one /x"}}},
      // Guards beside the responder in one route: add, then remove.
      {"guards_beside_proxy.json",
       {{"add_path_route",
         R"({"domain":"gr.test","path":"/new","upstream":"NEW"})",
         "\u2705 Added gr.test/new/* \u2192 NEW"},
        {"remove_path_route", R"({"domain":"gr.test","path":"/new"})",
         "\u2705 Removed gr.test/new/*"}},
       {{"https://gr.test/new/x", "one /new/x"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.calls.front().tool + " " +
                 c.calls.front().args);
    load(c.fixture);
    for (const Probe& p : c.before) EXPECT_EQ(probe(p), "") << "as loaded";
    json::Value before = caddy->config();
    Session session(caddy->adminHost);
    bool changed = false;
    std::string name;
    for (const Call& call : c.calls) {
      ToolReply r = session.call(call.tool, fill(call.args));
      expectReply(r, call);
      changed = changed || !call.error;
      json::Value args = json::parse(call.args).value();
      if (args["domain"].isString())
        name = args["domain"].asString();
    }
    json::Value after = caddy->config();
    bool reads = c.calls.front().tool.starts_with("get_") ||
                 c.calls.front().tool.starts_with("list_");
    if (c.restores || !changed || reads) {
      EXPECT_TRUE(after == before) << "the configuration is as loaded:\n"
                                   << json::toCompact(before) << "\n"
                                   << json::toCompact(after);
    } else {
      EXPECT_EQ(others(after, name), others(before, name))
          << "routes that do not name " << name << " stay as they were";
    }
    for (const Probe& p : c.after) EXPECT_EQ(probe(p), "");
  }
}

// Caddy 2.11 serves a Unicode host pattern under its punycode name, 2.6
// under neither form a client can send, and both read back the same
// configuration: whether the punycode name is served there cannot be known
// from it, so the tools refuse naming why and change nothing, while Caddy
// goes on answering as it did.
TEST_F(SitePatterns, UnicodeNamesAsTheRunningCaddyServesThem) {
  load("unicode_host.caddyfile");
  const std::string ascii = "xn--bcher-kva.test";
  Probe served{"https://" + ascii + "/x", "one /x"};
  bool converts = meets(fetch(served), "one /x");
  json::Value before = caddy->config();
  Session session(caddy->adminHost);
  auto why = [](const std::string& name) {
    return "cannot tell whether the running Caddy serves " + name +
           ": a host pattern of its configuration takes it only where Caddy "
           "converts Unicode host names to punycode (current versions do, 2.6 "
           "does not), which the configuration does not show; nothing was "
           "changed";
  };
  const std::string domain = R"({"domain":")" + ascii + "\"";
  for (const auto& [tool, args] :
       std::vector<std::pair<std::string, std::string>>{
           {"get_site", domain + "}"},
           {"add_site", domain + R"(,"upstream":")" + fresh.dial() + "\"}"},
           {"update_upstream", domain + R"(,"upstream":"NEW"})"},
           {"remove_site", domain + "}"}}) {
    ToolReply r = session.call(tool, args);
    EXPECT_TRUE(r.isError) << tool << ": " << r.text;
    EXPECT_EQ(r.text, why(ascii)) << tool;
  }
  EXPECT_TRUE(caddy->config() == before) << "nothing was changed";
  EXPECT_EQ(meets(fetch(served), "one /x"), converts) << "answers as before";
  // The name as written is served by 2.11 alone (2.6 answers a Host beyond
  // ASCII with 400): the same holds for it.
  ToolReply get = session.call("get_site", R"({"domain":"bücher.test"})");
  EXPECT_EQ(get.text, why("bücher.test"));
}

// A path pattern with many stars before the site's proxy: a new path route
// is placed after its pattern is compared with the new path, which must not
// take exponential time. The call runs in a child process, so a hang fails
// the test and is stopped instead of holding the suite.
TEST_F(SitePatterns, ManyStarPatternsDoNotStopAnEdit) {
  load("many_stars.caddyfile");
  const std::string path = "/" + std::string(40, 'a');
  std::string args = R"({"domain":"stars.test","path":")" + path +
                     R"(","upstream":")" + fresh.dial() + "\"}";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    Session session(caddy->adminHost);
    ToolReply r = session.call("add_path_route", args);
    std::string out = (r.isError ? "E" : "T") + r.text;
    ssize_t written = write(fds[1], out.data(), out.size());
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  pollfd wait{fds[0], POLLIN, 0};
  bool answered = poll(&wait, 1, 20000) == 1;
  std::string out;
  char buf[4096];
  for (ssize_t n; answered && (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (!answered)
    kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(answered) << "add_path_route did not answer in 20 seconds";
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 'T') << out;
  EXPECT_EQ(out.substr(1),
            "\u2705 Added stars.test" + path + "/* \u2192 " + fresh.dial());
  EXPECT_EQ(probe({"https://stars.test" + path + "/x", "new " + path + "/x"}),
            "");
  EXPECT_EQ(probe({"https://stars.test/x", "one /x"}), "");
  EXPECT_EQ(
      probe({"https://stars.test/" + std::string(14, 'a') + "b", "stars"}), "");
}

}  // namespace
}  // namespace routelark::testing
