// The binary as a hostile parent starts it: an address-space limit,
// non-blocking standard streams, SIGCHLD ignored, a reader that goes away.
// Each case is one message exchange with the real program.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_admin.h"
#include "json.h"

extern char** environ;

namespace routelark {
namespace {

using testing::FakeAdmin;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves terabytes of shadow memory at start.
constexpr bool kCanLimitMemory = false;
#else
constexpr bool kCanLimitMemory = true;
#endif

struct Hostile {
  std::size_t addressSpaceMiB = 0;  // 0: no limit
  bool nonBlockingIn = false;
  bool nonBlockingOut = false;
  bool ignoreChild = false;      // SIGCHLD at SIG_IGN
  bool ignorePipe = false;       // SIGPIPE at SIG_IGN
  int inputDelayMs = 0;          // before the first byte of input
  int readDelayMs = 0;           // before the output is read
  bool closeOutput = false;      // the reader goes away at once
  bool inputUnreadable = false;  // stdin a folder: every read fails
};

struct Outcome {
  std::string out;
  int status = -1;  // exit status, or 128 + signal
};

// Runs the binary with `input` on a pipe as its stdin and a pipe as its
// stdout, in the hostile environment `h` (set up between fork and exec).
Outcome runHostile(const Hostile& h, const std::string& input,
                   const std::vector<std::string>& extraEnv = {}) {
  // The extra entries replace those of the same name.
  std::vector<std::string> envStore = extraEnv;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& s : extraEnv)
      replaced = replaced || entry.starts_with(s.substr(0, s.find('=') + 1));
    if (!replaced)
      envStore.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = ROUTELARK_BINARY;
  char* argv[] = {bin.data(), nullptr};
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  rlimit limit{h.addressSpaceMiB << 20, h.addressSpaceMiB << 20};
  int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (h.addressSpaceMiB != 0)
      setrlimit(RLIMIT_AS, &limit);
    signal(SIGCHLD, h.ignoreChild ? SIG_IGN : SIG_DFL);
    signal(SIGPIPE, h.ignorePipe ? SIG_IGN : SIG_DFL);
    dup2(in[0], 0);
    if (h.inputUnreadable)
      dup2(folder, 0);
    dup2(out[1], 1);
    if (h.nonBlockingIn)
      fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    if (h.nonBlockingOut)
      fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
  close(folder);
  close(in[0]);
  close(out[1]);
  if (h.closeOutput) {
    close(out[0]);
    out[0] = -1;
  }
  // Written from a thread: the input may be far larger than a pipe holds.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(h.inputDelayMs));
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t w = write(in[1], input.data() + done, input.size() - done);
      if (w <= 0)
        break;
      done += static_cast<std::size_t>(w);
    }
    close(in[1]);
  });
  Outcome r;
  if (out[0] >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(h.readDelayMs));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[1 << 16];
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "no end of output within 60 s";
          kill(pid, SIGKILL);
          break;
        }
        continue;
      }
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0)
        break;
      r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  writer.join();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

const std::string kOutOfMemoryLine =
    "{\"error\":{\"code\":-32603,\"message\":\"Internal error: out of "
    "memory\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
const std::string kCallOutOfMemory =
    "{\"error\":{\"code\":-32000,\"message\":\"out of memory: the call was "
    "abandoned\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n";

std::string ping(const std::string& id) {
  return "{\"id\":" + id + ",\"method\":\"ping\"}\n";
}
std::string pong(const std::string& id) {
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
}
std::string toolCall(const std::string& name, const std::string& args) {
  return "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"" + name +
         "\",\"arguments\":" + args + "}}\n";
}
std::string textResult(const std::string& text) {
  return "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"" +
         text + "\",\"type\":\"text\"}]}}\n";
}

// A message of about `bytes` bytes whose params hold that many empty arrays.
std::string emptyArrays(std::size_t bytes) {
  std::string s = "{\"id\":1,\"method\":\"x\",\"params\":[[]";
  s.reserve(bytes + 64);
  while (s.size() < bytes) s += ",[]";
  return s + "]}\n";
}

// A string id of `bytes` letters: its replies are as long.
std::string longId(std::size_t bytes) {
  return "\"" + std::string(bytes, 'i') + "\"";
}

// A configuration of about `bytes` bytes, in the adapter's shape.
std::string bigConfig(std::size_t bytes) {
  std::string routes;
  for (int i = 0; routes.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    if (i > 0)
      routes += ',';
    routes +=
        "{\"handle\":[{\"handler\":\"subroute\",\"routes\":[{\"handle\":[{"
        "\"handler\":\"reverse_proxy\",\"upstreams\":[{\"dial\":\"localhost:" +
        std::to_string(3000 + i % 1000) +
        "\"}]}]}]}],\"match\":[{\"host\":[\"site" + n +
        ".example.com\"]}],\"terminal\":true}";
  }
  return "{\"apps\":{\"http\":{\"servers\":{\"srv0\":{\"listen\":[\":443\"],"
         "\"routes\":[" +
         routes + "]}}}}}";
}

struct Case {
  const char* name;
  Hostile hostile;
  std::string input;
  std::string want;
  int wantStatus;
};

// The admin API without /validate, and the stand-in caddy first on PATH.
class HostileEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program may end before it has read all its input.
    signal(SIGPIPE, SIG_IGN);
    admin.on("POST", "/validate", {404, "404 page not found\n"});
    char tmpl[] = "/tmp/routelark-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch = tmpl;
    const char* path = std::getenv("PATH");
    env = {"CADDY_HOST=" + admin.host(),
           "PATH=" + std::string(ROUTELARK_STAND_IN_DIR) + ":" +
               (path ? path : "/usr/bin:/bin"),
           "TMPDIR=" + scratch, "STAND_IN_REPORT=" + scratch};
  }
  void TearDown() override { std::filesystem::remove_all(scratch); }

  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Outcome r = runHostile(c.hostile, c.input, env);
      EXPECT_EQ(r.status, c.wantStatus);
      EXPECT_TRUE(r.out == c.want)
          << "got " << r.out.size() << " bytes: " << r.out.substr(0, 300);
    }
  }

  FakeAdmin admin;
  std::string scratch;
  std::vector<std::string> env;
};

TEST_F(HostileEnvironment, EveryMessageIsAnsweredWhole) {
  const std::string id = longId(200 << 10);
  std::vector<Case> cases = {
      {"stdin non-blocking, input late",
       {.nonBlockingIn = true, .inputDelayMs = 300},
       ping("1") + ping("2"),
       pong("1") + pong("2"),
       0},
      {"stdout non-blocking, reader late: replies far past a pipe's size",
       {.nonBlockingOut = true, .readDelayMs = 300},
       ping(id) + ping(id) + ping("3"),
       pong(id) + pong(id) + pong("3"),
       0},
      {"both non-blocking",
       {.nonBlockingIn = true,
        .nonBlockingOut = true,
        .inputDelayMs = 200,
        .readDelayMs = 400},
       ping(id) + ping("2"),
       pong(id) + pong("2"),
       0},
      {"SIGCHLD ignored: the child's status reaches the reply",
       {.ignoreChild = true},
       toolCall("validate_config", "{\"config\":{}}") + ping("2"),
       textResult("\u2705 Configuration is valid") + pong("2"),
       0},
      {"a read error is no end of input: it ends non-zero",
       {.inputUnreadable = true},
       ping("1"),
       "",
       1},
      {"reader gone with SIGPIPE ignored: a reply not written ends non-zero",
       {.ignorePipe = true, .closeOutput = true},
       ping("1"),
       "",
       1},
  };
  if (kCanLimitMemory) {
    cases.push_back({"out of memory decoding a 20 MB line, then a ping",
                     {.addressSpaceMiB = 200},
                     emptyArrays(20 << 20) + ping("2"),
                     kOutOfMemoryLine + pong("2"),
                     0});
  }
  run(cases);
}

// The JSON writer flushes explicitly, so an append that throws leaves no
// destructor to end the process, and the call's tool error goes out. An
// export is streamed, so under the same limits its line goes out whole; the
// same configuration with a name out of order must be sorted through the
// tree, which cannot be built there.
TEST_F(HostileEnvironment, OutOfMemoryWhileAReplyIsBuiltFailsTheCall) {
  if (!kCanLimitMemory)
    GTEST_SKIP() << "no address-space limit under the sanitizer";
  const std::string config = bigConfig(18 << 20);
  std::string shown;
  ASSERT_TRUE(json::appendIndentedAnswer(config, shown));
  for (bool sorted : {true, false}) {
    admin.on("GET", "/config/",
             {200, sorted ? config : "{\"zz\":0," + config.substr(1)});
    std::vector<Case> cases;
    for (std::size_t mib : {100, 110, 120}) {
      cases.push_back(
          {sorted ? "18 MB configuration exported under a limit"
                  : "the same, a name out of order",
           {.addressSpaceMiB = mib},
           toolCall("export_config", "{}") + ping("2"),
           (sorted ? textResult(shown) : kCallOutOfMemory) + pong("2"),
           0});
    }
    run(cases);
  }
}

}  // namespace
}  // namespace routelark
