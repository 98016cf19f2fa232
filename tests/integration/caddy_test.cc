// The admin API client and the whole-configuration tools against a real
// Caddy.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "caddy_env.h"
#include "client.h"
#include "fake_admin.h"
#include "probe.h"

namespace routelark::testing {
namespace {

// Requests go to one real Caddy shared by the whole binary, either as tool calls through an
// in-process session or straight through CaddyClient. The results are judged by the reply text, by
// the configuration read back and, for the ETag test, by traffic. Each test begins with a server
// that has no routes, because SetUp replaces whatever the test before it loaded; tests that need
// other content load it themselves. The test that stops Caddy must start it again before it
// returns, since SetUp loads a configuration and does not start the process.
class CaddyTest : public ::testing::Test {
 protected:
  void SetUp() override { caddy->loadRoutes("[]"); }
  Session session{caddy->adminHost};
};

TEST_F(CaddyTest, ExportShowsTheConfigurationIndentedAndSorted) {
  caddy->loadRoutes(
      R"([{"match":[{"host":["a.test"]}],"handle":[{"handler":"static_response","body":"<hi>"}]}])");
  ToolReply r = session.call("export_config");
  ASSERT_FALSE(r.isError) << r.text;
  // rfind with position 0 can match at the start alone, so a result of 0 means the text begins
  // with this prefix. It pins two-space indentation and the order of the keys: "admin" comes
  // before "apps".
  EXPECT_EQ(r.text.rfind("{\n  \"admin\": {\n    \"listen\": \"" +
                             caddy->adminHost + "\"\n  },\n  \"apps\"",
                         0),
            0u)
      << r.text;
  EXPECT_NE(r.text.find("\"body\": \"\\u003chi\\u003e\",\n"), std::string::npos)
      << r.text;
}

// Many Caddyfile sites: the export, which leaves in pieces while it is
// written, is byte for byte the line built whole from Caddy's own answer.
TEST_F(CaddyTest, StreamedExportOfCaddyfileSitesIsTheWholeLine) {
  // Each site carries quotes, an ampersand, angle brackets and a non-ASCII letter, so that escapes
  // and multi-byte characters are spread over the whole output. The proxy ports run from 9000 to
  // 9499 (site 1499 gets 9000 + 499); nothing has to listen there, as no request is sent through
  // these sites.
  std::string sites;
  for (int i = 0; i < 1500; ++i) {
    std::string n = std::to_string(i);
    sites += "site" + n + ".test {\n\theader X-Note \"<b> & \\\"" + n +
             "\\\" \u00e9\"\n\t@api path /api/*\n\treverse_proxy @api "
             "127.0.0.1:" +
             std::to_string(9000 + i % 500) +
             "\n\thandle_path /static/* {\n\t\troot * /srv/" + n +
             "\n\t\tfile_server browse\n\t}\n\tredir /old /new 301\n\t"
             "respond /hi \"hi {path}\" 200\n}\n";
  }
  caddy->loadCaddyfile(sites);
  Result<std::string> body = NewCaddyClient(caddy->adminHost).GetConfigText();
  ASSERT_TRUE(body.ok()) << body.error();
  std::string shown;
  ASSERT_TRUE(json::appendIndentedAnswer(*body, shown));
  // Guards the test itself: with a shorter text the export could leave in too few pieces for the
  // comparison to cover the joins between them.
  ASSERT_GT(shown.size(), 3 * kPieceBytes);
  // A server with its own stream is used because Session keeps its output private, and the raw
  // line is what has to be compared.
  std::ostringstream out;
  MCPServer server(NewCaddyClient(caddy->adminHost), out);
  std::istringstream in(
      R"({"id":7,"method":"tools/call","params":{"name":"export_config"}})"
      "\n");
  EXPECT_EQ(server.serve(in), 0);
  // A plain == inside EXPECT_TRUE keeps a failure readable: EXPECT_EQ would print both huge
  // strings, while this shows the first 300 bytes. The text in `shown` is already escaped for a
  // JSON string, so it is pasted between the quotes as it is.
  EXPECT_TRUE(out.str() ==
              R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":")" +
                  shown + R"(","type":"text"}]}})" + "\n")
      << out.str().substr(0, 300);
}

TEST_F(CaddyTest, AdaptRealCaddyfile) {
  ToolReply r = session.call(
      "adapt_caddyfile",
      R"({"caddyfile":"site.test {\n\treverse_proxy 127.0.0.1:9000\n}\n"})");
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text.rfind("{\n  \"result\": {\n    \"apps\": {", 0), 0u)
      << r.text;
  EXPECT_NE(r.text.find("\"dial\": \"127.0.0.1:9000\""), std::string::npos);

  ToolReply bad =
      session.call("adapt_caddyfile",
                   R"({"caddyfile":"site.test {\n\tnot_a_directive\n}\n"})");
  ASSERT_TRUE(bad.isError);
  EXPECT_EQ(bad.text.rfind("adapt error 400: ", 0), 0u) << bad.text;
}

TEST_F(CaddyTest, ValidateGoodAndBadWithoutApplying) {
  json::Value before = caddy->config();
  ToolReply good = session.call(
      "validate_config",
      R"({"config":{"apps":{"http":{"servers":{"v":{"listen":["127.0.0.1:1"],"routes":[{"handle":[{"handler":"static_response"}]}]}}}}}})");
  EXPECT_FALSE(good.isError) << good.text;
  EXPECT_EQ(good.text, "\u2705 Configuration is valid");

  // The configuration may also arrive as a string that holds JSON text; it must be parsed and then
  // judged like the object form above.
  ToolReply stringified = session.call(
      "validate_config",
      R"({"config":"{\"apps\":{\"http\":{\"servers\":{\"v\":{\"listen\":[\"127.0.0.1:1\"]}}}}}"})");
  EXPECT_EQ(stringified.text, "\u2705 Configuration is valid");
  ToolReply absent = session.call("validate_config", "{}");
  EXPECT_TRUE(absent.isError);
  EXPECT_EQ(absent.text, "config must be a JSON object");

  ToolReply bad = session.call(
      "validate_config",
      R"({"config":{"apps":{"http":{"servers":{"v":{"listen":["127.0.0.1:1"],"routes":[{"handle":[{"handler":"no_such_handler"}]}]}}}}}})");
  ASSERT_TRUE(bad.isError);
  EXPECT_EQ(bad.text.rfind("validation failed: ", 0), 0u) << bad.text;
  EXPECT_NE(bad.text.find("no_such_handler"), std::string::npos) << bad.text;
  EXPECT_EQ(bad.text.find('{'), std::string::npos)
      << "no JSON log lines: " << bad.text;
  EXPECT_TRUE(caddy->config() == before)
      << "validation must not apply anything";
}

// `caddy validate` provisions a pki app, which makes a CA and writes its keys
// into the data folder; none of that may reach the user's folders.
TEST_F(CaddyTest, ValidationLeavesTheUsersFoldersAlone) {
  const std::string user = caddy->scratch + "/user";
  const std::vector<std::pair<const char*, std::string>> folders = {
      {"HOME", user + "/home"},
      {"XDG_DATA_HOME", user + "/data"},
      {"XDG_CONFIG_HOME", user + "/config"},
      {"TMPDIR", user + "/tmp"}};
  // The optional keeps an unset variable apart from one set to the empty string, so that each can
  // be put back exactly. The old value is copied before setenv runs, because setenv may invalidate
  // the pointer getenv returned.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, dir] : folders) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    std::filesystem::create_directories(dir);
    setenv(name, dir.c_str(), 1);
  }
  ToolReply r = session.call(
      "validate_config",
      R"({"config":{"apps":{"pki":{"certificate_authorities":{"local":{}}}}}})");
  // The environment is restored before the checks, so that a failing one cannot leave later tests
  // with these folders.
  for (const auto& [name, value] : saved) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  EXPECT_FALSE(r.isError) << r.text;
  std::vector<std::string> left;
  // The four folders made above are expected and skipped, being directories directly under `user`.
  // Anything deeper counts as left behind, and so does a file at any level: user/data passes,
  // user/data/x does not.
  for (const auto& e : std::filesystem::recursive_directory_iterator(user)) {
    if (!e.is_directory())
      left.push_back(e.path().string());
    else if (std::filesystem::path(e.path()).parent_path() != user)
      left.push_back(e.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  std::filesystem::remove_all(user);
}

TEST_F(CaddyTest, SetConfigCreatesMissingLevelsAndReplaces) {
  json::Value empty = json::Value::object();
  caddy->load(empty);  // no apps at all
  CaddyClient c = NewCaddyClient(caddy->adminHost);
  json::Value routes =
      json::parse(R"([{"handle":[{"handler":"static_response"}]}])").value();
  ASSERT_TRUE(c.SetConfig("apps/http/servers/srv0/routes", routes).ok());
  EXPECT_EQ(json::toCompact(
                caddy->config()["apps"]["http"]["servers"]["srv0"]["routes"]),
            json::toCompact(routes));
  json::Value other =
      json::parse(R"([{"handle":[{"handler":"static_response","body":"2"}]}])")
          .value();
  // The path exists now, so this write must take the place of the old array. Appending would leave
  // two routes and fail the comparison below.
  Status replaced = c.SetConfig("apps/http/servers/srv0/routes", other);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(json::toCompact(
                caddy->config()["apps"]["http"]["servers"]["srv0"]["routes"]),
            json::toCompact(other));
}

// Caddy 2.6 refuses a PATCH of a missing member or level with a 500 naming
// the path; only that refusal may turn into the creating PUT.
TEST_F(CaddyTest, SetConfigCreatesOnlyOnTheMissingKeyRefusal) {
  // The space in the server's name has to be written as %20 in the path, yet the stored key must
  // stay "a b". The entry has a listener but no routes, so "routes" is the missing member. A free
  // port is needed because Caddy really opens the listener on load.
  caddy->load(
      json::parse(
          R"({"apps":{"http":{"servers":{"a b":{"listen":["127.0.0.1:)" +
          std::to_string(freePort()) + R"("]}}}}})")
          .value());
  CaddyClient c = NewCaddyClient(caddy->adminHost);
  json::Value routes =
      json::parse(R"([{"handle":[{"handler":"static_response"}]}])").value();
  Status created = c.SetConfig("apps/http/servers/a%20b/routes", routes);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(json::toCompact(
                caddy->config()["apps"]["http"]["servers"]["a b"]["routes"]),
            json::toCompact(routes));

  // A refusal for any other reason comes back as Caddy gave it, and the
  // configuration stays as it was.
  json::Value before = caddy->config();
  json::Value bad =
      json::parse(R"([{"handle":[{"handler":"no_such_handler"}]}])").value();
  // The routes exist by now, so this refusal is about the unknown handler and not about a missing
  // key; a PUT sent in answer to it would hide the real error.
  Status refused = c.SetConfig("apps/http/servers/a%20b/routes", bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("API error 500: {\"error\":\"loading new "
                                  "config: ",
                                  0),
            0u)
      << refused.error();
  EXPECT_TRUE(caddy->config() == before);
}

TEST_F(CaddyTest, IfMatchRefusesAWriteAfterAnotherClientsChange) {
  CaddyClient c = NewCaddyClient(caddy->adminHost);
  Result<Snapshot> snap = c.GetConfig();
  ASSERT_TRUE(snap.ok());
  ASSERT_FALSE(snap->etag.empty())
      << "Caddy's ETag (a trailer in 2.6) was not read";
  // Another client changes the configuration in between.
  caddy->loadRoutes(
      R"([{"handle":[{"handler":"static_response","body":"theirs"}]}])");
  json::Value ours =
      json::parse(
          R"([{"handle":[{"handler":"static_response","body":"ours"}]}])")
          .value();
  // The ETag was read before the other client's load, so it is stale and Caddy answers 412
  // Precondition Failed. The request below then proves that their route still serves, and the same
  // write passes once it carries a fresh ETag.
  Status s = c.SetConfig("apps/http/servers/srv0/routes", ours, snap->etag);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("API error 412: ", 0), 0u) << s.error();
  EXPECT_TRUE(answersBody("any.test", "/", "theirs"));
  Result<Snapshot> fresh = c.GetConfig();
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(
      c.SetConfig("apps/http/servers/srv0/routes", ours, fresh->etag).ok());
  EXPECT_TRUE(answersBody("any.test", "/", "ours"));
}

// Last: it stops the shared Caddy (the environment starts it again).
TEST_F(CaddyTest, StopReallyStopsCaddy) {
  ToolReply r = session.call("stop_caddy");
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, "\u2705 Caddy stopped");
  bool exited = false;
  // The tool's reply can arrive before the process has exited, so the exit is polled for: 100
  // rounds of 50 ms, about five seconds at most.
  for (int i = 0; i < 100 && !exited; ++i) {
    exited = !caddy->alive();
    if (!exited)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(exited);
  ToolReply again = session.call("stop_caddy");
  EXPECT_TRUE(again.isError) << "nothing listens any more";
  caddy->ensureRunning();
}

}  // namespace
}  // namespace routelark::testing
