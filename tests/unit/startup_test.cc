// What a client's server log shows at start, and what caddy_status says of
// an admin API that answered with an error and of one that did not answer:
// the binary in a session held open, as a client holds it.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_admin.h"

extern char** environ;

namespace routelark {
namespace {

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
constexpr char kStatus[] =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"caddy_status","arguments":{}}})"
    "\n";

// routelark with CADDY_HOST=`host`, its stdin kept open until end().
class Child {
 public:
  explicit Child(const std::string& host) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env{"CADDY_HOST=" + host};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "CADDY_", 6) != 0)
        env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = ROUTELARK_BINARY;
    char* argv[] = {bin.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()),
              0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (in_ >= 0)
      ::close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  void send(const std::string& text) {
    EXPECT_EQ(write(in_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  /// The next line of stdout (1) or stderr (2); "" when none came in 10 s.
  std::string line(int which) {
    std::string& kept = which == 1 ? outKept_ : errKept_;
    int fd = which == 1 ? out_ : err_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kept.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return "";
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        return "";
      kept.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t nl = kept.find('\n');
    std::string l = kept.substr(0, nl + 1);
    kept.erase(0, nl + 1);
    return l;
  }
  /// Ends stdin; the exit status and what stderr still held.
  std::pair<int, std::string> end() {
    ::close(in_);
    in_ = -1;
    std::string rest = errKept_;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0)
      rest.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            rest};
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outKept_, errKept_;
};

std::string statusReply(const std::string& text) {
  return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
         R"(","type":"text"}]}})"
         "\n";
}

TEST(StartUp, AnAdminApiThatDoesNotAnswerIsNamedOnceOnStderr) {
  const std::string host = "127.0.0.1:" + std::to_string(testing::freePort());
  Child c(host);
  c.send(kInitialize);
  EXPECT_EQ(c.line(1).rfind(R"({"id":0,"jsonrpc":"2.0","result":{)", 0), 0u);
  // The session goes on: the line comes while routelark keeps serving.
  const std::string why = "GET http://" + host + "/config/admin: ";
  std::string err = c.line(2);
  EXPECT_EQ(err.rfind("routelark: Caddy's admin API at " + host +
                          " does not answer: " + why,
                      0),
            0u)
      << err;
  const std::string tail = "; every tool will fail until it does\n";
  EXPECT_TRUE(err.size() > tail.size() &&
              err.compare(err.size() - tail.size(), tail.size(), tail) == 0)
      << err;
  c.send(kStatus);
  std::string status = c.line(1);
  const std::string reply = statusReply(
      "\u274C Caddy unreachable: GET http://" + host + "/config/: ");
  EXPECT_EQ(status.rfind(reply.substr(0, reply.find(": \",")), 0), 0u)
      << status;
  auto [code, rest] = c.end();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, "") << "one line only";
}

// Caddy's refusal through a tunnel to another port: it was reached.
TEST(StartUp, AnAdminApiThatAnswersWithAnErrorIsReachable) {
  const std::string refusal = R"({"error":"host not allowed: localhost:2020"})";
  for (int status : {403, 500}) {
    SCOPED_TRACE(status);
    testing::FakeAdmin admin;
    admin.on("GET", "/config/admin", {status, refusal});
    admin.on("GET", "/config/", {status, refusal});
    Child c(admin.host());
    c.send(kInitialize);
    EXPECT_NE(c.line(1), "");
    c.send(kStatus);
    EXPECT_EQ(c.line(1),
              statusReply("\u274c Caddy answered with an error: API error " +
                          std::to_string(status) +
                          R"(: {\"error\":\"host )"
                          R"(not allowed: )"
                          R"(localhost:2020\"})"));
    // The start-up look has been answered too.
    for (int i = 0; i < 200 && admin.requests().size() < 2; ++i) usleep(10'000);
    ASSERT_EQ(admin.requests().size(), 2u);
    auto [code, rest] = c.end();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(rest, "");
  }
}

// Without the handshake nothing is looked at: a run that only pings (or a
// person trying it by hand) gets no line.
TEST(StartUp, NoLookBeforeTheHandshake) {
  testing::FakeAdmin admin;
  Child c(admin.host());
  c.send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
         "\n");
  EXPECT_EQ(c.line(1), R"({"id":5,"jsonrpc":"2.0","result":{}})"
                       "\n");
  auto [code, rest] = c.end();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(admin.requests().empty());
}

}  // namespace
}  // namespace routelark
