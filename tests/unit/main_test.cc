// The program as a client or a person starts it: the tool filter's
// variables, refused at start when mistyped; help; a terminal.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client.h"
#include "test_support.h"
#include "tool_router.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// Starts the built binary as a child process and judges it by its output, its error text and its
// exit code. Most tests hand over the whole input and the environment through runProcess and look
// at the result once the child has ended. The terminal test forks by itself, because it needs a
// pseudo-terminal as standard input and has to read the error text while the child still runs.
// This text follows the tool's name in the refusal of a call.
constexpr char kReadOnlyRefusal[] =
    " is not available: routelark runs read-only (ROUTELARK_READ_ONLY)";

// The binary: the variables as a client sets them.
TEST(Main, FilterAppliesAndTyposStopTheStart) {
  const std::string list = "{\"id\":1,\"method\":\"tools/list\"}\n";
  // Both requests go in at once. Neither expected reply depends on a Caddy answering at this
  // address.
  ProcessResult ro = runProcess(
      {ROUTELARK_BINARY}, list + toolCall("stop_caddy", "{}"),
      {"CADDY_HOST=127.0.0.1:1", "ROUTELARK_READ_ONLY=1", "-ROUTELARK_TOOLS"});
  EXPECT_EQ(ro.exitCode, 0);
  EXPECT_EQ(ro.err, "");
  // Replies come one per line in the order of the requests: up to the first line feed is the tool
  // list, and the rest must be exactly the refusal.
  std::size_t nl = ro.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << ro.out;
  Result<json::Value> tools = json::parse(ro.out.substr(0, nl));
  ASSERT_TRUE(tools.ok());
  // Counted from the table, so a new tool needs no change here.
  std::size_t readOnly = 0;
  for (const Tool& t : toolTable()) readOnly += t.readOnly() ? 1 : 0;
  EXPECT_EQ((*tools)["result"]["tools"].asArray().size(), readOnly);
  EXPECT_EQ(ro.out.substr(nl + 1),
            toolError(std::string("stop_caddy") + kReadOnlyRefusal));

  // Each pair holds one mistyped value: an unknown tool name, then a switch that is not a known
  // word.
  for (const std::vector<std::string>& env :
       std::vector<std::vector<std::string>>{
           {"-ROUTELARK_READ_ONLY", "ROUTELARK_TOOLS=list_sites,stop_cady"},
           {"ROUTELARK_READ_ONLY=ture", "-ROUTELARK_TOOLS"}}) {
    SCOPED_TRACE(env[0] + " " + env[1]);
    std::vector<std::string> e = env;
    e.push_back("CADDY_HOST=127.0.0.1:1");
    ProcessResult r = runProcess({ROUTELARK_BINARY}, list, e);
    EXPECT_EQ(r.exitCode, 2);
    // The list request was waiting on stdin, yet nothing may be answered before the refusal to
    // start.
    EXPECT_EQ(r.out, "");
    // rfind from position 0 tests for a prefix; with the count below, the complaint is a single
    // line naming the variable.
    EXPECT_EQ(r.err.rfind("routelark: ROUTELARK_", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  ProcessResult typo = runProcess(
      {ROUTELARK_BINARY}, list,
      {"-ROUTELARK_READ_ONLY", "ROUTELARK_TOOLS=list_sites,stop_cady"});
  EXPECT_EQ(typo.err,
            "routelark: ROUTELARK_TOOLS names an unknown tool: stop_cady\n");
}

// Values pasted from a file, a line feed at the end, read as meant.
TEST(Main, PastedValuesReadAsMeant) {
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, "{}", kEtag});
  ProcessResult r =
      runProcess({ROUTELARK_BINARY}, toolCall("list_sites", "{}"),
                 {"CADDY_HOST= " + admin.host() + "\n",
                  "ROUTELARK_READ_ONLY=1\n", "ROUTELARK_TOOLS=list_sites\n"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
  EXPECT_EQ(admin.requests().size(), 1u);
}

TEST(Main, ShortHelpIsHelpAndListsEveryVariable) {
  ProcessResult h = runProcess({ROUTELARK_BINARY, "-h"}, "");
  ProcessResult help = runProcess({ROUTELARK_BINARY, "--help"}, "");
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_EQ(h.out, help.out);
  EXPECT_EQ(h.err, "");
  for (const char* v :
       {"CADDY_HOST", "CADDY_CLIENT_CERT", "CADDY_CLIENT_KEY", "CADDY_CA_CERT",
        "REVIEW_DOMAIN", "ROUTELARK_READ_ONLY", "ROUTELARK_TOOLS", "TMPDIR",
        "https://", "unix//", "--scope user"})
    EXPECT_NE(h.out.find(v), std::string::npos) << v;
  // The texts it quotes are the ones a call gives, wrapped at blanks only.
  std::string flat;
  // Each run of blanks and line feeds becomes one blank, so "a\n   b" turns into "a b" and a
  // message wrapped over two lines can be found whole.
  for (char c : h.out) {
    if (c == '\n' || c == ' ') {
      if (!flat.empty() && flat.back() != ' ')
        flat += ' ';
    } else {
      flat += c;
    }
  }
  EXPECT_NE(flat.find(kUserInfoRefused), std::string::npos) << flat;
}

// A person who starts it in a terminal is told what it is; it still serves.
TEST(Main, TerminalGetsOneLineOnStderr) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side can be opened only after grantpt and unlockpt.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slaveName = ptsname(master);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    int null = open("/dev/null", O_WRONLY);
    if (slave < 0 || null < 0)
      _exit(126);
    // Only stdin is the terminal; stdout is dropped and stderr goes to the pipe the parent reads.
    dup2(slave, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    close(err[0]);
    setenv("CADDY_HOST", "127.0.0.1:1", 1);
    // Filter variables inherited from the caller's environment could stop the start or change it.
    unsetenv("ROUTELARK_READ_ONLY");
    unsetenv("ROUTELARK_TOOLS");
    execl(ROUTELARK_BINARY, ROUTELARK_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent holds a write end, the read loop after waitpid would never see the end of the
  // pipe.
  close(err[1]);
  std::string got;
  char buf[1024];
  // The line must come before anything is typed. A child that stays silent for 10 seconds ends the
  // wait, and the checks below then fail on what was read.
  while (got.find('\n') == std::string::npos) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
      break;
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0)
      break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // End of input: the terminal's end-of-file character.
  ASSERT_EQ(write(master, "\x04", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ssize_t n;
  // Reads what came after the first line, so that the count of line feeds covers all of stderr.
  while ((n = read(err[0], buf, sizeof buf)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  close(master);
  // A normal exit with 0 shows that the program served until its input ended, not that a signal or
  // a failed start stopped it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(
      got.rfind("routelark speaks MCP (JSON-RPC 2.0) on stdin and stdout", 0),
      0u)
      << got;
  EXPECT_NE(got.find("claude mcp add --scope user caddy"), std::string::npos);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
}

}  // namespace
}  // namespace routelark
