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
  Session s(caddy->adminHost);
  expectEveryToolWorks(s, "s.test", caddy->scratch, "over the socket");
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
