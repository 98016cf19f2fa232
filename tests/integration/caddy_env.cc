/*
 * Runs a real Caddy process for the integration tests and gives them ways to load configurations,
 * call tools and probe the served sites. The environment writes a small configuration into a
 * scratch folder, spawns Caddy on it and polls the admin API until it answers. Each load then
 * replaces the whole configuration but puts the admin address back, so the harness keeps its way
 * in. Tool calls go through a server held in the test process, which talks to the same admin API,
 * while probes connect to loopback. The global environment pointer carries the ports and address,
 * so it must be set up before the first probe.
 */
#include "caddy_env.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client.h"
#include "fake_admin.h"
#include "tool_router.h"

// POSIX leaves the declaration of this variable to the program; start copies the environment from
// it.
extern char** environ;

namespace routelark::testing {

// Null until main sets it. Googletest owns the object once it is registered, so tests must not
// delete it.
CaddyEnv* caddy = nullptr;

namespace {

// Bad text is recorded as a test failure without stopping the test, and the caller gets a
// default-built value to go on with.
json::Value mustParse(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  if (!v.ok())
    ADD_FAILURE() << v.error() << " in " << text;
  return v.ok() ? std::move(*v) : json::Value();
}

}  // namespace

void CaddyEnv::SetUp() {
  // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/routelark-caddy-XXXXXX";
  scratch = mkdtemp(tmpl);
  start();
}

// An empty CADDY_BIN counts as unset. A name without a slash, such as the default, is looked up in
// PATH by posix_spawnp.
std::string caddyBinary() {
  const char* bin = std::getenv("CADDY_BIN");
  return bin && *bin ? bin : "caddy";
}

// Also runs again when a test has stopped Caddy. Ports are then picked anew, so a Session built
// earlier still holds the old admin address, which may no longer be the right one.
void CaddyEnv::start() {
  // With ROUTELARK_ADMIN_SOCKET set, the admin API listens on a unix socket
  // in the scratch folder, written in Caddy's own address syntax.
  const char* onSocket = std::getenv("ROUTELARK_ADMIN_SOCKET");
  // The scratch path is absolute, so the socket form has two slashes: scratch "/tmp/x" gives
  // "unix//tmp/x/admin.sock", the first slash ending the network name and the second starting the
  // path.
  adminHost = onSocket && *onSocket ? "unix/" + scratch + "/admin.sock"
                                    : "127.0.0.1:" + std::to_string(freePort());
  httpPort = freePort();
  httpsPort = freePort();
  std::string configPath = scratch + "/start.json";
  {
    // The inner scope closes the stream, which flushes the file before Caddy is started on it.
    std::ofstream f(configPath);
    // Automatic HTTPS is off so that the server answers plain HTTP on its port, with no redirects
    // and no certificates to obtain.
    f << "{\"admin\":{\"listen\":\"" << adminHost
      << "\"},\"apps\":{\"http\":{\"servers\":{\"srv0\":{\"listen\":[\"127.0.0."
         "1:"
      << httpPort << "\"],\"automatic_https\":{\"disable\":true}}}}}}";
  }
  // Caddy keeps its certificates and saved configuration under these folders. Pointing them at the
  // scratch folder keeps runs apart from the user's own Caddy and lets TearDown remove everything
  // at once.
  std::string home = "HOME=" + scratch,
              data = "XDG_DATA_HOME=" + scratch + "/data",
              conf = "XDG_CONFIG_HOME=" + scratch + "/config";
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // The inherited entries are left out, not just followed by new ones, because with a name
    // listed twice a lookup commonly finds the first.
    if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0)
      continue;
    envStore.push_back(s);
  }
  envStore.push_back(home);
  envStore.push_back(data);
  envStore.push_back(conf);
  std::vector<char*> envp;
  // The pointers lead into the strings of envStore, so this waits until the vector is complete; a
  // later push_back could move the strings and leave the pointers dangling.
  for (std::string& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = caddyBinary();
  std::string a0 = "caddy", a1 = "run", a2 = "--config";
  char* argv[] = {a0.data(), a1.data(), a2.data(), configPath.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = scratch + "/caddy.log";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors are opened separately on one file. Appending keeps them from overwriting
  // each other, and keeps the log of an earlier start in the same folder.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // posix_spawnp returns the error number itself, which is why the message below uses rc and not
  // errno.
  int rc = posix_spawnp(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0) << "cannot start " << bin << ": " << std::strerror(rc);
  // Caddy 2.6 sends its ETag as a trailer, which cpp-httplib cannot read;
  // admin traffic goes through our own client.
  CaddyClient admin =
      NewCaddyClient(adminHost, std::chrono::milliseconds(1000));
  // Up to 200 tries with 50 ms between them, so about 10 seconds of waiting plus the time the
  // requests take.
  for (int i = 0; i < 200; ++i) {
    if (admin.GetConfig().ok())
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << bin << " did not become ready; see " << log;
}

void CaddyEnv::TearDown() {
  // The check must come first: after Caddy has been reaped pid is -1, and kill with -1 would
  // signal every process the user may signal.
  if (alive()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::filesystem::remove_all(scratch);
}

bool CaddyEnv::alive() {
  if (pid <= 0)
    return false;
  int status;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. That
  // second case also reaps it, so pid is cleared at once: the system may give the number to
  // another process.
  if (waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

void CaddyEnv::ensureRunning() {
  if (!alive())
    start();
}

namespace {

// Caddy replaces its admin server after every change and shuts the old one
// down a moment later, resetting connections still queued on it; the
// harness's own exchanges try again on a new connection.
template <class Exchange>
auto settled(Exchange exchange) {
  // At most three exchanges, with 50 ms before each repeat; the last result is returned even if it
  // failed. Only a failed exchange is repeated, while an answer with an error status is left to
  // the caller to check.
  auto r = exchange();
  for (int attempt = 1; attempt < 3 && !r.ok(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = exchange();
  }
  return r;
}

}  // namespace

void CaddyEnv::load(json::Value config) {
  ensureRunning();
  json::Value admin = json::Value::object();
  admin.set("listen", adminHost);
  // Overwrites any admin member the caller gave. Without it, the load would move the admin API to
  // Caddy's default address and later calls would not reach it.
  config.set("admin", std::move(admin));
  std::string body = json::toCompact(config);
  Result<Response> r = settled([&] {
    return NewCaddyClient(adminHost).doRequest("POST", "/load", &body);
  });
  // A fatal assertion leaves only this function; the calling test carries on unless it checks for
  // the failure.
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->status, 200) << r->body;
}

// The argument is pasted in as JSON text and must be a whole array, for example "[]" for a server
// without routes.
void CaddyEnv::loadRoutes(const std::string& routes) {
  std::string text =
      "{\"apps\":{\"http\":{\"http_port\":" + std::to_string(httpPort) +
      ",\"servers\":{\"srv0\":{\"listen\":[\"127.0.0.1:" +
      std::to_string(httpPort) +
      "\"],\"automatic_https\":{\"disable\":true},\"routes\":" + routes +
      "}}}}}";
  load(mustParse(text));
}

void CaddyEnv::loadCaddyfile(const std::string& sites) {
  ensureRunning();
  // A loaded Caddyfile replaces the admin settings too.
  std::string text = "{\n\tadmin " + adminHost +
                     "\n\tauto_https off\n\tdefault_bind 127.0.0.1\n"
                     "\thttp_port " +
                     std::to_string(httpPort) + "\n\thttps_port " +
                     std::to_string(httpsPort) + "\n}\n" + sites;
  Result<Response> r = settled([&] {
    // The content type makes Caddy adapt the body from a Caddyfile instead of reading it as JSON.
    // The global options stand before the sites because Caddy accepts that block only at the top.
    return NewCaddyClient(adminHost).doRequest("POST", "/load", &text,
                                               "text/caddyfile");
  });
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->status, 200) << r->body;
}

json::Value CaddyEnv::config() {
  Result<Snapshot> r =
      settled([&] { return NewCaddyClient(adminHost).GetConfig(); });
  // A non-fatal check, since googletest's fatal ones cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r->value) : json::Value();
}

// Follows from the XDG_DATA_HOME given in start. The file is there only once Caddy has created its
// local authority.
std::string CaddyEnv::caRoot() const {
  return scratch + "/data/caddy/pki/authorities/local/root.crt";
}

namespace {

HttpAnswer answerOf(const httplib::Result& r) {
  HttpAnswer a;
  if (!r)
    return a;
  a.status = r->status;
  a.body = r->body;
  // A header sent more than once keeps only the last value read.
  for (const auto& [k, v] : r->headers) a.headers[k] = v;
  return a;
}

// A template because httplib's Client and SSLClient share no base class. The timeouts are in
// seconds.
template <class Client>
httplib::Result send(Client& c, const std::string& path,
                     const httplib::Headers& h) {
  c.set_connection_timeout(2);
  c.set_write_timeout(2);
  return c.Get(path, h);
}

}  // namespace

HttpAnswer fetch(const std::string& host, int port, const std::string& path,
                 const std::map<std::string, std::string>& headers,
                 const std::string& caFile) {
  httplib::Headers h(headers.begin(), headers.end());
  // No CA file means plain HTTP: the connection goes to the loopback address, so the site's name
  // has to travel in the Host header for Caddy to match it.
  if (caFile.empty()) {
    h.emplace("Host", host);
    httplib::Client c("127.0.0.1", port);
    return answerOf(send(c, path, h));
  }
  // The name goes as SNI and is checked against the certificate; the
  // connection goes to loopback whatever the name resolves to.
  httplib::SSLClient c(host, port);
  c.set_hostname_addr_map({{host, "127.0.0.1"}});
  c.set_ca_cert_path(caFile.c_str());
  c.enable_server_certificate_verification(true);
  return answerOf(send(c, path, h));
}

HttpAnswer get(const std::string& host, const std::string& path,
               const std::map<std::string, std::string>& headers) {
  // Right after a reload Caddy 2.6 may drop a connection that its old server
  // accepted during the swap; a probe tries again on a new connection.
  HttpAnswer a = fetch(host, caddy->httpPort, path, headers);
  // Status 0 stands for no answer at all. Any real status, a 404 or 502 included, is returned
  // without another try.
  for (int attempt = 1; attempt < 3 && a.status == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a = fetch(host, caddy->httpPort, path, headers);
  }
  return a;
}

std::string base64(const std::string& in) {
  static const char kB64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make 24 bits, read out as four groups of six: "u:p" is 0x753A70, giving 29, 19,
  // 41, 48 and so "dTpw". A short last group is padded, so "a" gives "YQ==".
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The casts to unsigned char matter for bytes from 0x80 up: where char is signed, a later byte
    // would be sign-extended over the bits of those before it.
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size())
      n |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size())
      n |= static_cast<unsigned char>(in[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kB64[n & 63] : '=';
  }
  return out;
}

// The receiver splits at the first colon, so the user name must not hold one; the password may.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

Session::Session(const std::string& adminHost,
                 std::chrono::milliseconds timeout)
    : server_(NewCaddyClient(adminHost, timeout), out_) {}

Session::Session(CaddyClient client) : server_(std::move(client), out_) {}

ToolReply Session::callWith(const std::string& tool, const json::Value& args) {
  json::Value params = json::Value::object();
  params.set("name", tool);
  params.set("arguments", args);
  json::Value req = json::Value::object();
  req.set("id", 1);
  req.set("method", "tools/call");
  req.set("params", std::move(params));
  // server_ writes its replies into out_, so the previous one is cleared first; otherwise the
  // check for a single line would see both.
  out_.str("");
  server_.handleRequest(req);
  std::string line = out_.str();
  EXPECT_TRUE(!line.empty() && line.back() == '\n' &&
              line.find('\n') == line.size() - 1)
      << "one reply line expected, got: " << line;
  json::Value reply = mustParse(line);
  ToolReply r;
  // A tool failure is reported through isError, not as a test failure, so tests can also expect
  // refusals.
  if (const json::Value* err = reply.find("error")) {
    r.isError = true;
    r.code = static_cast<int>((*err)["code"].asNumber());
    r.text = (*err)["message"].asString();
  } else {
    r.text = reply["result"]["content"].asArray().at(0)["text"].asString();
  }
  return r;
}

ToolReply Session::call(const std::string& tool, const std::string& argsJson) {
  return callWith(tool, mustParse(argsJson));
}

// Needs a configuration without sites at the start, and a domain other than wip.localhost and
// f.test, since the status step counts sites. The folder is pasted into JSON, so it must hold no
// quotes or backslashes.
void expectEveryToolWorks(Session& s, const std::string& domain,
                          const std::string& dir, const std::string& how) {
  struct Step {
    const char* tool;
    std::string args;
    std::string wantPrefix;  // of the text result
  };
  // The order matters: a site is added before it is edited, and a path route or basic auth before
  // it is removed. Three sites are added and DOMAIN is removed, which leaves the two that
  // caddy_status reports. stop_caddy comes last because nothing answers after it.
  const std::vector<Step> steps = {
      {"add_site", R"({"domain":"DOMAIN","upstream":"127.0.0.1:9"})",
       "\u2705 Added DOMAIN"},
      {"add_site", R"({"domain":"wip.localhost","upstream":"127.0.0.1:9"})",
       "\u2705 Added wip.localhost"},
      {"list_sites", "{}", "\U0001F4CD DOMAIN"},
      {"get_site", R"({"domain":"DOMAIN"})", "Domain: DOMAIN"},
      {"get_site_routes", R"({"domain":"DOMAIN"})", "Routes for DOMAIN:"},
      {"update_upstream", R"({"domain":"DOMAIN","upstream":"127.0.0.1:8"})",
       "\u2705 Updated DOMAIN"},
      {"add_path_route",
       R"({"domain":"DOMAIN","path":"/api","upstream":"127.0.0.1:7"})",
       "\u2705 Added DOMAIN/api/*"},
      {"remove_path_route", R"({"domain":"DOMAIN","path":"/api"})",
       "\u2705 Removed DOMAIN/api/*"},
      {"add_request_header",
       R"({"domain":"DOMAIN","header":"X-A","value":"1"})",
       "\u2705 Added request header"},
      {"add_response_header",
       R"({"domain":"DOMAIN","header":"X-B","value":"2"})",
       "\u2705 Added response header"},
      {"add_basic_auth",
       R"({"domain":"DOMAIN","username":"u","password":"secret-pw"})",
       "\u2705 Added basic auth"},
      {"remove_basic_auth", R"({"domain":"DOMAIN"})",
       "\u2705 Removed basic auth"},
      {"add_file_server", R"({"domain":"f.test","root":")" + dir + "\"}",
       "\u2705 Added file server f.test"},
      {"update_file_root", R"({"domain":"f.test","root":"/"})",
       "\u2705 Updated f.test root"},
      {"add_wip_environment", R"({"project":"p","port":3000})",
       "\u2705 Added WIP https://wip.localhost/p/wip/*"},
      {"export_config", "{}", "{\n  \"admin\": {"},
      {"adapt_caddyfile", R"({"caddyfile":"a.test {\n\trespond hi\n}\n"})",
       "{\n  \"result\": {"},
      {"validate_config", R"({"config":{"apps":{}}})",
       "\u2705 Configuration is valid"},
      {"remove_site", R"({"domain":"DOMAIN"})", "\u2705 Removed DOMAIN"},
      {"caddy_status", "{}", "\u2705 Caddy running (2 sites configured)"},
      {"stop_caddy", "{}", "\u2705 Caddy stopped"},
  };
  auto named = [&](std::string text) {
    for (std::size_t at = text.find("DOMAIN"); at != std::string::npos;
         at = text.find("DOMAIN", at + domain.size()))
      text.replace(at, 6, domain);
    return text;
  };
  // Sets, because add_site has two steps but one row in the table. A tool added to the table
  // without a step here fails the comparison.
  std::set<std::string_view> stepped, rows;
  for (const Step& step : steps) stepped.insert(step.tool);
  for (const Tool& t : toolTable()) rows.insert(t.name);
  EXPECT_EQ(stepped, rows) << "a step for each tool";
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.tool) + " " + how);
    ToolReply r = s.call(step.tool, named(step.args));
    EXPECT_FALSE(r.isError) << r.text;
    // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
    // the rest of the text free.
    EXPECT_EQ(r.text.rfind(named(step.wantPrefix), 0), 0u) << r.text;
  }
  // The reply may come before the process has ended, so this waits up to about 5 seconds. Caddy is
  // then started again for the tests that follow.
  for (int i = 0; i < 100 && caddy->alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(caddy->alive()) << "stop_caddy " << how << " stops Caddy";
  caddy->ensureRunning();
}

}  // namespace routelark::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Set before RUN_ALL_TESTS, which calls SetUp ahead of the first test and TearDown after the
  // last.
  routelark::testing::caddy = new routelark::testing::CaddyEnv;
  ::testing::AddGlobalTestEnvironment(routelark::testing::caddy);
  return RUN_ALL_TESTS();
}
