// Read-only mode and the tool allow-list: what is listed, what runs, what is
// refused at start; and the command line's manners around them.
#include <algorithm>
#include <cstdlib>
#include <fstream>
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

// Puts a filter in place for one case and the default back afterwards.
class ScopedFilter {
 public:
  explicit ScopedFilter(ToolFilter f) { setToolFilter(std::move(f)); }
  // This sets the default, not the filter that was there before, so two of these must not be
  // nested: the inner one's end would also undo the outer one.
  ~ScopedFilter() { setToolFilter(ToolFilter{}); }
};

// The catalogue's descriptor lines, by tool name, in catalogue order.
std::vector<std::pair<std::string, std::string>> catalogueLines() {
  // The test data is found relative to this source file's path as the compiler was given it, so a
  // relative path there ties the test to its working directory.
  std::string path = std::string(__FILE__);
  path = path.substr(0, path.rfind('/')) + "/testdata/catalogue.jsonl";
  std::ifstream file(path);
  EXPECT_TRUE(file) << path;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string line;
  // The raw line is kept beside its parsed name so that the listing can be compared byte for byte.
  while (std::getline(file, line))
    lines.emplace_back(json::parse(line).value()["name"].asString(), line);
  return lines;
}

// Written out by hand, not taken from readOnlyToolNames(), so that a change there shows up as a
// failure. The count 7 is repeated in two tests below and has to change along with this list.
const std::vector<std::string> kReadOnly = {
    "list_sites",      "get_site",     "get_site_routes", "export_config",
    "adapt_caddyfile", "caddy_status", "validate_config"};

// Both refusals start with a blank because the tool's name goes in front, and both hold " is not
// available: ", the text by which an offered tool's reply is told apart.
constexpr char kReadOnlyRefusal[] =
    " is not available: routelark runs read-only (ROUTELARK_READ_ONLY)";
constexpr char kListRefusal[] =
    " is not available: routelark runs with a tool allow-list "
    "(ROUTELARK_TOOLS)";

struct FilterCase {
  const char* name;
  const char* readOnly;  // null: unset
  const char* tools;
  std::vector<std::string> offered;  // empty: every tool
};

TEST(ToolFilter, CatalogueAndCallsFollowTheEnvironment) {
  // On and off words are taken in any case, and blank items in the list are dropped. A list of
  // white space alone counts as unset and offers every tool, unlike " , ", which
  // BadValuesAreRefused expects to fail. With both settings only the overlap is left: of the four
  // tools in the last row, add_site and stop_caddy fall out as not read-only.
  const std::vector<FilterCase> cases = {
      {"neither set", nullptr, nullptr, {}},
      {"both empty", "", "", {}},
      {"read-only off", "0", nullptr, {}},
      {"read-only off spelled out", "False", nullptr, {}},
      {"read-only 1", "1", nullptr, kReadOnly},
      {"read-only TRUE", "TRUE", nullptr, kReadOnly},
      {"read-only on", "on", "", kReadOnly},
      {"allow-list, table order wins",
       nullptr,
       "stop_caddy,list_sites",
       {"list_sites", "stop_caddy"}},
      {"allow-list with blanks and empty items",
       nullptr,
       " get_site , ,add_site,",
       {"get_site", "add_site"}},
      {"pasted from files: white space and line ends around",
       " yes\r\n",
       "\tlist_sites\r\n,get_site\n",
       {"list_sites", "get_site"}},
      {"read-only with a line feed", "1\n", nullptr, kReadOnly},
      {"a list of white space only", "\n", " \n", {}},
      {"both: the read-only tools of the list",
       "yes",
       "add_site,export_config,stop_caddy,caddy_status",
       {"export_config", "caddy_status"}},
  };
  const std::vector<std::pair<std::string, std::string>> lines =
      catalogueLines();
  // Stops here when the catalogue could not be read or has drifted from the table, as the expected
  // listings below would then be wrong.
  ASSERT_EQ(lines.size(), toolTable().size());
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ToolFilter> f = parseToolFilter(c.readOnly, c.tools);
    ASSERT_TRUE(f.ok()) << f.error();
    // Copied out first, since the next line moves the filter away.
    bool readOnly = f->readOnly;
    ScopedFilter scoped(std::move(*f));
    // An empty offered list stands for every tool, so a row cannot express that nothing is
    // offered.
    auto offered = [&](const std::string& name) {
      return c.offered.empty() || std::find(c.offered.begin(), c.offered.end(),
                                            name) != c.offered.end();
    };

    // The listed descriptors are the catalogue's own lines, in its order.
    std::string want;
    for (const auto& [name, line] : lines) {
      if (!offered(name))
        continue;
      if (!want.empty())
        want += ',';
      want += line;
    }
    EXPECT_EQ(serveText("{\"id\":1,\"method\":\"tools/list\"}\n"),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[" + want +
                  "]}}\n");

    // A held-back tool is refused before anything is sent; an offered one
    // reaches its handler.
    for (const Tool& tool : toolTable()) {
      std::string name(tool.name);
      SCOPED_TRACE(name);
      FakeAdmin admin;
      Reply r = callTool(admin.host(), name, "{}");
      if (offered(name)) {
        // With empty arguments and no prepared answers an offered tool may well fail for reasons
        // of its own, so only the filter's refusal is ruled out.
        EXPECT_EQ(r.text.find(" is not available: "), std::string::npos)
            << r.text;
        continue;
      }
      bool writes = std::find(kReadOnly.begin(), kReadOnly.end(), name) ==
                    kReadOnly.end();
      EXPECT_TRUE(r.isError);
      // The read-only reason wins only for tools that are not read-only. In the row with both
      // settings, add_site is on the list but gets the read-only text, while get_site is read-only
      // but off the list and gets the list text.
      EXPECT_EQ(r.text,
                name + (readOnly && writes ? kReadOnlyRefusal : kListRefusal));
      EXPECT_TRUE(admin.requests().empty());
    }
  }
}

TEST(ToolFilter, AnOfferedToolStillTalksToCaddy) {
  ScopedFilter scoped(parseToolFilter("1", "list_sites").value());
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, "{}\n"});
  Reply r = callTool(admin.host(), "list_sites", "{}");
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(admin.requests().size(), 1u);
  // Unknown names stay unknown, whatever the filter.
  EXPECT_EQ(serveText(toolCall("nope", "{}")),
            "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: "
            "nope\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n");
}

TEST(ToolFilter, ReadOnlyNamesAreTableRows) {
  std::vector<std::string> names;
  for (std::string_view n : readOnlyToolNames()) names.emplace_back(n);
  std::vector<std::string> inTableOrder;
  for (const Tool& t : toolTable()) {
    // Counting the table rows that match catches a misspelled name: with one of seven wrong, six
    // rows match and the sizes differ. A name given twice also makes them differ.
    if (std::find(names.begin(), names.end(), t.name) != names.end())
      inTableOrder.emplace_back(t.name);
  }
  EXPECT_EQ(inTableOrder.size(), 7u);
  EXPECT_EQ(inTableOrder.size(), names.size()) << "a name is no tool";
}

TEST(ToolFilter, BadValuesAreRefused) {
  struct Bad {
    const char* readOnly;
    const char* tools;
    std::string want;
  };
  // Tool names must match exactly, case included, and only a comma separates them, so
  // "list_sites;get_site" is a single unknown name. White space around a value is gone from the
  // message, but a line feed inside an item stays. A good list does not make up for a bad
  // read-only value.
  const std::vector<Bad> cases = {
      {nullptr, "list_sites,lst_sites",
       "ROUTELARK_TOOLS names an unknown tool: lst_sites"},
      {nullptr, "List_sites",
       "ROUTELARK_TOOLS names an unknown tool: List_sites"},
      {nullptr, "list_sites;get_site",
       "ROUTELARK_TOOLS names an unknown tool: list_sites;get_site"},
      {nullptr, " , ", "ROUTELARK_TOOLS names no tool"},
      {"ture", nullptr,
       "ROUTELARK_READ_ONLY must be on (1, true, yes, on) or off (0, false, "
       "no, off, empty): ture"},
      {"ture\n", nullptr,
       "ROUTELARK_READ_ONLY must be on (1, true, yes, on) or off (0, false, "
       "no, off, empty): ture"},
      {nullptr, "get_site\nlist_sites",
       "ROUTELARK_TOOLS names an unknown tool: get_site\nlist_sites"},
      {"2", "list_sites",
       "ROUTELARK_READ_ONLY must be on (1, true, yes, on) or off (0, false, "
       "no, off, empty): 2"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.want);
    Result<ToolFilter> f = parseToolFilter(c.readOnly, c.tools);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), c.want);
  }
}

// The binary: the variables as a client sets them.
TEST(ToolFilterBinary, FilterAppliesAndTyposStopTheStart) {
  const std::string list = "{\"id\":1,\"method\":\"tools/list\"}\n";
  // Two requests go in on one input, so two lines come out: the listing up to the first line feed,
  // then the refusal, which must be all that remains.
  ProcessResult ro = runProcess(
      {ROUTELARK_BINARY}, list + toolCall("stop_caddy", "{}"),
      {"CADDY_HOST=127.0.0.1:1", "ROUTELARK_READ_ONLY=1", "-ROUTELARK_TOOLS"});
  EXPECT_EQ(ro.exitCode, 0);
  EXPECT_EQ(ro.err, "");
  std::size_t nl = ro.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << ro.out;
  Result<json::Value> tools = json::parse(ro.out.substr(0, nl));
  ASSERT_TRUE(tools.ok());
  EXPECT_EQ((*tools)["result"]["tools"].asArray().size(), 7u);
  EXPECT_EQ(ro.out.substr(nl + 1),
            toolError(std::string("stop_caddy") + kReadOnlyRefusal));

  for (const std::vector<std::string>& env :
       std::vector<std::vector<std::string>>{
           {"-ROUTELARK_READ_ONLY", "ROUTELARK_TOOLS=list_sites,stop_cady"},
           {"ROUTELARK_READ_ONLY=ture", "-ROUTELARK_TOOLS"}}) {
    SCOPED_TRACE(env[0] + " " + env[1]);
    std::vector<std::string> e = env;
    e.push_back("CADDY_HOST=127.0.0.1:1");
    ProcessResult r = runProcess({ROUTELARK_BINARY}, list, e);
    EXPECT_EQ(r.exitCode, 2);
    // A request was already waiting on stdin, yet a bad setting must end the run before anything
    // is answered.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("routelark: ROUTELARK_", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  ProcessResult typo = runProcess(
      {ROUTELARK_BINARY}, list,
      {"-ROUTELARK_READ_ONLY", "ROUTELARK_TOOLS=list_sites,stop_cady"});
  // The loop checks only the prefix that both messages share; this pins one whole line.
  EXPECT_EQ(typo.err,
            "routelark: ROUTELARK_TOOLS names an unknown tool: stop_cady\n");
}

// Values pasted from a file, a line feed at the end, read as meant.
TEST(ToolFilterBinary, PastedValuesReadAsMeant) {
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, "{}", kEtag});
  ProcessResult r =
      runProcess({ROUTELARK_BINARY}, toolCall("list_sites", "{}"),
                 {"CADDY_HOST= " + admin.host() + "\n",
                  "ROUTELARK_READ_ONLY=1\n", "ROUTELARK_TOOLS=list_sites\n"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
  // The request arriving here shows that the blank before the host and the line feed after it were
  // removed.
  EXPECT_EQ(admin.requests().size(), 1u);
}

TEST(ToolFilterBinary, ShortHelpIsHelpAndListsEveryVariable) {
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
  // Each run of blanks and line feeds becomes one blank, so a sentence wrapped over indented lines
  // can be found whole: "a\n  b" turns into "a b".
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
TEST(ToolFilterBinary, TerminalGetsOneLineOnStderr) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer to static storage, so the name is copied before the fork.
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
    // Only stdin is the terminal; stdout goes to /dev/null and stderr to a pipe, so the notice has
    // to appear although stderr is no terminal.
    dup2(slave, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    close(err[0]);
    setenv("CADDY_HOST", "127.0.0.1:1", 1);
    unsetenv("ROUTELARK_READ_ONLY");
    unsetenv("ROUTELARK_TOOLS");
    execl(ROUTELARK_BINARY, ROUTELARK_BINARY, static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 sets this apart from the 126 of a failed open.
    _exit(127);
  }
  // The parent has to drop its copy of the write end, or the reading loop after waitpid would
  // never see the end of the pipe.
  close(err[1]);
  std::string got;
  char buf[1024];
  // Waits for a full line before input is ended, which shows that the notice comes at start and
  // not on exit. Each poll waits at most 10 seconds, so a silent binary fails the checks instead
  // of hanging here.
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
  // Picks up what was written after the first line, so that the count of line feeds below covers
  // the whole run.
  while ((n = read(err[0], buf, sizeof buf)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  // Closed only after the child has ended, since closing the master earlier would hang up the
  // terminal it reads from.
  close(master);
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
