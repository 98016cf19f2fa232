// The local `caddy validate` run through a stand-in on PATH: what the child
// is given, what it leaves behind, its time limit and the ending signals.
#include "caddy_validate.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_admin.h"

extern char** environ;

namespace routelark {
namespace {

using testing::FakeAdmin;

// A file that cannot be opened gives "", which processGone reads as "no such process" and reported
// as "never written".
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gone, or a zombie waiting for its reaper.
bool processGone(pid_t pid) {
  // Polls for up to 300 x 10 ms, about 3 s: a killed process does not vanish at the moment of the
  // kill.
  for (int i = 0; i < 300; ++i) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or ')', so the last ')' is the one that counts: "42 (caddy) Z 1" leaves " Z".
    std::size_t paren = stat.rfind(')');
    if (stat.empty() ||
        (paren != std::string::npos && stat.compare(paren + 1, 2, " Z") == 0)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    names.push_back(e.path().string());
  return names;
}

// A scratch folder holding the TMPDIR the validation must leave empty and
// the stand-in's reports; PATH starts with the stand-in.
class StandInCaddy : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/routelark-stand-in-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch = tmpl;
    tmp = scratch + "/tmp";
    report = scratch + "/report";
    std::filesystem::create_directory(tmp);
    std::filesystem::create_directory(report);
    // Saved before anything is overwritten. PATH has to come first, since saved[0] is read as the
    // old PATH below; nullopt marks a variable that was unset, which TearDown unsets again instead
    // of leaving it empty.
    for (const char* name : {"PATH", "TMPDIR"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name,
                         v ? std::optional<std::string>(v) : std::nullopt);
    }
    path = std::string(ROUTELARK_STAND_IN_DIR) + ":" +
           (saved[0].second ? *saved[0].second : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("STAND_IN_REPORT", report.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    unsetenv("STAND_IN_REPORT");
    unsetenv("STAND_IN_MODE");
    std::filesystem::remove_all(scratch);
  }
  pid_t reported(const char* name) {
    std::string text = readFile(report + "/" + name);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  // The stand-in and its grandchild are gone, and so is every file made.
  void expectNothingLeft() {
    // Both pids must be positive before processGone is asked: for -1 it would find no
    // /proc/-1/stat and report success for a process that never ran.
    pid_t child = reported("pid"), grandchild = reported("grandchild");
    ASSERT_GT(child, 0) << "the stand-in did not run";
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(processGone(child));
    EXPECT_TRUE(processGone(grandchild)) << "the group was not killed";
    // Compared as lists, so a failure prints the paths left behind.
    EXPECT_EQ(entriesOf(tmp), std::vector<std::string>{});
  }

  std::string scratch, tmp, report, path;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(StandInCaddy, RunsPrivatelyWithOnlyTheStandardDescriptors) {
  // A descriptor this process leaves open on exec must not reach caddy.
  int leak = open((scratch + "/leak").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leak, 0);
  Status s = validateWithCaddyCommand(
      json::parse("{\"apps\":{\"x\":[1]}}").value(), std::chrono::seconds(5));
  // Closed only after the call, so the descriptor is open, without close-on-exec, while the child
  // is started.
  close(leak);
  EXPECT_TRUE(s.ok()) << s.error();
  expectNothingLeft();
  EXPECT_EQ(readFile(report + "/config"), "{\"apps\":{\"x\":[1]}}");

  std::map<std::string, std::string> env;
  std::istringstream lines(readFile(report + "/env"));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may hold more of them. A line without one becomes both
    // name and value, since npos + 1 is 0.
    env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  // The private folder is the one holding the config file: cutting CONFIG at its last '/' gives
  // the root that the other variables must lie under.
  const std::string root = env["CONFIG"].substr(0, env["CONFIG"].rfind('/'));
  EXPECT_EQ(root.rfind(tmp + "/routelark-validate-", 0), 0u) << root;
  const char* home = std::getenv("HOME");
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(env[name].rfind(root + "/", 0), 0u) << env[name];
    EXPECT_NE(env[name], home ? home : "");
  }

  // Lines "0 -> /dev/null" from find, whose own descriptors open "/", its
  // output file and /proc/self/fd.
  std::istringstream fds(readFile(report + "/fds"));
  // A descriptor missing from the list reads as "" through operator[], so the checks on 0, 1 and 2
  // fail for a closed one too.
  std::map<int, std::string> open;
  for (std::string line; std::getline(fds, line);) {
    std::size_t arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    // " -> " is four characters long: "0 -> /dev/null" gives key 0 and target "/dev/null".
    open[std::stoi(line.substr(0, arrow))] = line.substr(arrow + 4);
  }
  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_EQ(open[1], "/dev/null");
  EXPECT_EQ(open[2].rfind("pipe:", 0), 0u) << open[2];
  for (const auto& [fd, target] : open) {
    if (fd > 2 && target != "/" && target != report + "/fds" &&
        target.rfind("/proc/", 0) != 0) {
      ADD_FAILURE() << "descriptor " << fd << " inherited: " << target;
    }
  }
}

TEST_F(StandInCaddy, RefusalGivesCaddysReason) {
  setenv("STAND_IN_MODE", "refuse", 1);
  Status s =
      validateWithCaddyCommand(json::Value::object(), std::chrono::seconds(5));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "validation failed: stand-in refuses");
  expectNothingLeft();
}

TEST_F(StandInCaddy, TimeLimitKillsTheGroupAndRemovesTheFiles) {
  setenv("STAND_IN_MODE", "sleep", 1);
  auto start = std::chrono::steady_clock::now();
  Status s = validateWithCaddyCommand(json::Value::object(),
                                      std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "validation failed: caddy validate took longer than 300 ms");
  // Ten times the 300 ms limit, which leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(3)) << "the stand-in was not killed";
  expectNothingLeft();
}

// The binary with a validate_config call on its stdin, left open.
struct RunningBinary {
  // -1 means nothing to kill or reap; the destructor must not pass it to kill(), where it would
  // address every process it may signal.
  pid_t pid = -1;
  int in = -1, out = -1;

  RunningBinary(const std::vector<std::string>& extraEnv) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (const std::string& s : extraEnv) envStore.push_back(s);
    // Pointers into envStore's strings, taken only after its last push_back, because growth would
    // move them.
    std::vector<char*> envp;
    for (std::string& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    int inPipe[2], outPipe[2];
    // Close-on-exec keeps this process's ends out of the binary; holding the write end of its own
    // stdin, it would never see end of input. The dup2 copies on 0 and 1 lose the flag and stay
    // open.
    EXPECT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An ignored signal stays ignored across exec, so the dispositions are reset: a test runner
    // that ignores SIGINT would otherwise make the binary outlive it.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string bin = ROUTELARK_BINARY;
    char* argv[] = {bin.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, &attr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed here too, otherwise readLine would see no end of file once the
    // binary has died.
    close(inPipe[0]);
    close(outPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
  }
  ~RunningBinary() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(in);
    close(out);
  }
  void send(const std::string& line) {
    ASSERT_EQ(write(in, line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }
  // One reply line, or "" after 10 s.
  std::string readLine() {
    std::string line;
    char c;
    // Reads byte by byte, so nothing after the newline is taken. The 10 s apply to each byte; at a
    // timeout or end of file the part read so far is returned.
    while (line.empty() || line.back() != '\n') {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || read(out, &c, 1) != 1)
        return line;
      line += c;
    }
    return line;
  }
  // The signal the binary died of, or -1.
  int waitForSignal() {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Already reaped: the destructor must not signal a pid the system may have given to another
    // process.
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
};

const char kValidateLine[] =
    "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
    "\"validate_config\",\"arguments\":{\"config\":{}}}}\n";

TEST_F(StandInCaddy, EndingSignalDuringValidationLeavesNothing) {
  FakeAdmin admin;
  admin.on("POST", "/validate", {404, "404 page not found\n"});
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // Emptied for each signal, as the last round's "ready" file would end the wait below at once
    // and its old pids would be checked.
    std::filesystem::remove_all(report);
    std::filesystem::create_directory(report);
    RunningBinary bin({"CADDY_HOST=" + admin.host(), "STAND_IN_MODE=sleep"});
    bin.send(kValidateLine);
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {
      ready = std::filesystem::exists(report + "/ready");
      if (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ready) << "the stand-in did not start";
    kill(bin.pid, sig);
    // The binary must die of the signal itself, not exit with a code, so its parent sees the true
    // cause.
    EXPECT_EQ(bin.waitForSignal(), sig);
    EXPECT_EQ(bin.readLine(), "") << "no reply after the signal";
    expectNothingLeft();
  }
}

TEST_F(StandInCaddy, EndingSignalKeepsItsEffectOutsideAValidation) {
  FakeAdmin admin;
  admin.on("POST", "/validate", {404, "404 page not found\n"});
  RunningBinary bin({"CADDY_HOST=" + admin.host()});
  bin.send(kValidateLine);
  EXPECT_EQ(bin.readLine(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":"
            "\"\u2705 Configuration is valid\",\"type\":\"text\"}]}}\n");
  // Checked before the signal is sent, so the clean-up seen here is that of a validation that
  // ended normally.
  expectNothingLeft();
  kill(bin.pid, SIGTERM);
  EXPECT_EQ(bin.waitForSignal(), SIGTERM);
}

}  // namespace
}  // namespace routelark
