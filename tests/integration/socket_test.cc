// The admin API on a unix socket: every other test of this binary runs over
// the socket too when ROUTELARK_ADMIN_SOCKET is set (caddy_integration_socket);
// these check what only a socket has.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "caddy_env.h"
#include "client.h"

namespace routelark::testing {
namespace {

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (caddy->adminHost.rfind("unix/", 0) != 0)
      GTEST_SKIP() << "runs with ROUTELARK_ADMIN_SOCKET=1";
    caddy->loadRoutes("[]");
    socketPath = caddy->adminHost.substr(5);
  }
  std::string socketPath;
};

// What GetConfig gives in a child that runs as `nobody`: root passes every
// file mode check, so only another user shows what the mode allows.
std::string getConfigAsNobody(const std::string& adminHost) {
  passwd* pw = getpwnam("nobody");
  if (pw == nullptr)
    return "no user nobody";
  int fds[2];
  if (pipe(fds) != 0)
    return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string out;
    if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
      out = std::string("cannot become nobody: ") + std::strerror(errno);
    } else {
      Result<Snapshot> r = NewCaddyClient(adminHost).GetConfig();
      out = r.ok() ? "ok" : r.error();
    }
    ssize_t w = write(fds[1], out.data(), out.size());
    _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return got;
}

TEST_F(SocketTest, ExchangesGoOverTheSocketWithAPlaceholderURL) {
  CaddyClient c = NewCaddyClient(caddy->adminHost);
  EXPECT_EQ(c.baseURL, "http://localhost");
  // Caddy refuses any Host name over its socket; the read only works with
  // the empty Host header.
  Result<Snapshot> r = c.GetConfig();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->value["admin"]["listen"].asString(), caddy->adminHost);
  EXPECT_FALSE(r->etag.empty());
}

TEST_F(SocketTest, EveryToolWorksOverTheSocket) {
  struct Step {
    const char* tool;
    std::string args;
    std::string wantPrefix;  // of the text result
  };
  const std::string dir = caddy->scratch;
  const std::vector<Step> steps = {
      {"add_site", R"({"domain":"s.test","upstream":"127.0.0.1:9"})",
       "\u2705 Added s.test"},
      {"add_site", R"({"domain":"wip.localhost","upstream":"127.0.0.1:9"})",
       "\u2705 Added wip.localhost"},
      {"list_sites", "{}", "\U0001F4CD s.test"},
      {"get_site", R"({"domain":"s.test"})", "Domain: s.test"},
      {"get_site_routes", R"({"domain":"s.test"})", "Routes for s.test:"},
      {"update_upstream", R"({"domain":"s.test","upstream":"127.0.0.1:8"})",
       "\u2705 Updated s.test"},
      {"add_path_route",
       R"({"domain":"s.test","path":"/api","upstream":"127.0.0.1:7"})",
       "\u2705 Added s.test/api/*"},
      {"remove_path_route", R"({"domain":"s.test","path":"/api"})",
       "\u2705 Removed s.test/api/*"},
      {"add_request_header",
       R"({"domain":"s.test","header":"X-A","value":"1"})",
       "\u2705 Added request header"},
      {"add_response_header",
       R"({"domain":"s.test","header":"X-B","value":"2"})",
       "\u2705 Added response header"},
      {"add_basic_auth",
       R"({"domain":"s.test","username":"u","password":"secret-pw"})",
       "\u2705 Added basic auth"},
      {"remove_basic_auth", R"({"domain":"s.test"})",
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
      {"remove_site", R"({"domain":"s.test"})", "\u2705 Removed s.test"},
      {"caddy_status", "{}", "\u2705 Caddy running (2 sites configured)"},
      {"stop_caddy", "{}", "\u2705 Caddy stopped"},
  };
  Session s(caddy->adminHost);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tool);
    ToolReply r = s.call(step.tool, step.args);
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_EQ(r.text.rfind(step.wantPrefix, 0), 0u) << r.text;
  }
  for (int i = 0; i < 100 && caddy->alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(caddy->alive()) << "stop_caddy over the socket stops Caddy";
  caddy->ensureRunning();
}

TEST_F(SocketTest, MissingSocketFileIsAClearError) {
  std::string missing = caddy->scratch + "/no-such.sock";
  Session s("unix/" + missing);
  ToolReply status = s.call("caddy_status");
  EXPECT_EQ(status.text,
            "\u274C Caddy unreachable: GET /config/ via unix/" + missing +
                ": cannot connect to the socket: No such file or directory "
                "(is Caddy's admin API listening on this socket?)");
  ToolReply list = s.call("list_sites");
  EXPECT_TRUE(list.isError);
  EXPECT_NE(list.text.find("No such file or directory"), std::string::npos)
      << list.text;
}

TEST_F(SocketTest, SocketWithoutPermissionIsAClearError) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a child as nobody";
  // The scratch folder lets others through, so the socket's own mode
  // (srwxr-xr-x, Caddy's user) is what decides.
  std::filesystem::permissions(caddy->scratch,
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec);
  std::string refused = getConfigAsNobody(caddy->adminHost);
  EXPECT_EQ(refused, "GET /config/ via " + caddy->adminHost +
                         ": cannot connect to the socket: Permission denied "
                         "(the socket's file mode does not let this user in)");
  // The same user gets in once the mode allows it.
  ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);
  EXPECT_EQ(getConfigAsNobody(caddy->adminHost), "ok");
  ASSERT_EQ(chmod(socketPath.c_str(), 0755), 0);
}

TEST_F(SocketTest, SocketNobodyListensOnIsAClearError) {
  // A socket file left behind by a server that is gone.
  std::string stale = caddy->scratch + "/stale.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ToolReply r = Session("unix/" + stale).call("caddy_status");
  EXPECT_EQ(r.text, "\u274C Caddy unreachable: GET /config/ via unix/" + stale +
                        ": cannot connect to the socket: Connection refused "
                        "(nothing listens on it)");
  unlink(stale.c_str());
}

}  // namespace
}  // namespace routelark::testing
