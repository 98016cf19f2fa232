// The tool table: names, the catalogue it renders, lenient arguments, and
// the tool filter (read-only mode, allow-list): what is listed, what runs,
// what is refused at start.
#include "tool_router.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// One message fed through the loop and the exact text that must come back. `want` covers the whole
// output, key order and final newline included, so a change in JSON rendering fails here as well
// as a change in wording.
struct LoopCase {
  const char* name;
  std::string input;
  std::string want;
};

// Two kinds of failure are kept apart. A name that matches no tool exactly, capitals and blanks
// included, gets a JSON-RPC error with code -32601. A known tool with bad arguments gets the text
// `toolError` builds. Several rows break two rules at once and so pin the order of checks:
// `{"path":"api"}` lacks both a domain and a leading slash, and the domain message must win.
TEST(ToolRouter, NamesAndValidation) {
  FakeAdmin admin;
  const std::vector<LoopCase> cases = {
      {"unknown tool", toolCall("List_sites", "{}"),
       "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: "
       "List_sites\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"trailing blank", toolCall("list_sites ", "{}"),
       "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: list_sites "
       "\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"params not an object",
       "{\"id\":1,\"method\":\"tools/call\",\"params\":\"x\"}\n",
       "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: "
       "\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"add_site without arguments", toolCall("add_site", "null"),
       toolError("domain cannot be empty")},
      {"add_site with a leading hyphen",
       toolCall("add_site", "{\"domain\":\"-a.test\"}"),
       toolError("invalid domain format: -a.test")},
      {"domain is validated first",
       toolCall("add_path_route", "{\"path\":\"api\"}"),
       toolError("domain cannot be empty")},
      {"dots before the slash rule",
       toolCall("add_path_route", "{\"domain\":\"a.test\",\"path\":\"..\"}"),
       toolError("path cannot contain parent directory references (..)")},
      {"path without slash",
       toolCall("remove_path_route",
                "{\"domain\":\"a.test\",\"path\":\"api\"}"),
       toolError("path must start with /")},
      {"header name with a blank",
       toolCall("add_request_header",
                "{\"domain\":\"a.test\",\"header\":\"X Y\"}"),
       toolError("invalid header name format: X Y (must be valid HTTP token "
                 "characters only)")},
      {"missing header name",
       toolCall("add_response_header",
                "{\"domain\":\"a.test\",\"value\":\"v\"}"),
       toolError("header name cannot be empty")},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serveText(c.input, admin.host()), c.want);
  }
  // One `FakeAdmin` serves the whole table, so this single check after the loop covers every row
  // above.
  EXPECT_TRUE(admin.requests().empty())
      << "validation failures must not reach Caddy";
}

// The message carries no `id`, which makes it a notification in JSON-RPC: nothing may be written
// back, yet the tool must still run. The empty output alone would not prove that, hence the look
// at the recorded request.
TEST(ToolRouter, NotificationRunsItsTool) {
  FakeAdmin admin;
  EXPECT_EQ(
      serveText(
          "{\"method\":\"tools/call\",\"params\":{\"name\":\"stop_caddy\"}}\n",
          admin.host()),
      "");
  ASSERT_EQ(admin.requests().size(), 1u);
  EXPECT_EQ(admin.requests()[0].path, "/stop");
}

TEST(ToolRouter, ArgumentsOfTheWrongKindReadAsEmpty) {
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, "{}\n"});
  // Two messages go through one loop, one per line, and their replies are ignored. An array in
  // place of the arguments object, or a number in place of a domain, must not stop the tool: each
  // call still gets as far as reading `/config/`.
  serveText(toolCall("list_sites", "[1,2]") +
                toolCall("remove_site", "{\"domain\":5}"),
            admin.host());
  std::vector<testing::Recorded> reqs = admin.requests();
  // Fatal on purpose: the two lines below index the vector.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/config/");
  EXPECT_EQ(reqs[1].path, "/config/");
}

// The catalogue's descriptor lines, by tool name, in catalogue order.
std::vector<std::pair<std::string, std::string>> catalogueLines() {
  std::string path = std::string(ROUTELARK_TESTDATA_DIR) + "/catalogue.jsonl";
  std::ifstream file(path);
  // gtest's fatal `ASSERT_*` macros only work in functions returning void, so this one merely
  // records the failure. An unreadable file then gives an empty list.
  EXPECT_TRUE(file) << path;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string line;
  // Each line is parsed only to learn the tool's name. The raw text is kept beside it, so that
  // comparisons see the file's bytes and not a rendering made by the JSON code under test.
  while (std::getline(file, line))
    lines.emplace_back(json::parse(line).value()["name"].asString(), line);
  return lines;
}

// The tools/list reply offering the catalogue lines `offered` keeps.
template <class Offered>
std::string listReply(Offered offered) {
  std::string tools;
  for (const auto& [name, line] : catalogueLines()) {
    if (!offered(name))
      continue;
    // Testing `tools` rather than a loop index keeps the commas right when the first lines are
    // filtered out.
    if (!tools.empty())
      tools += ',';
    tools += line;
  }
  // The `id` of 1 must match the one in `kList`.
  return "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[" + tools +
         "]}}\n";
}

const std::string kList = "{\"id\":1,\"method\":\"tools/list\"}\n";

// The first check compares the unfiltered reply with the file's raw lines. The second compares
// names in order, so a tool that is added, dropped or moved in the table needs the same change in
// `catalogue.jsonl`.
TEST(Catalogue, ByteForByte) {
  EXPECT_EQ(serveText(kList),
            listReply([](const std::string&) { return true; }));
  std::vector<std::string> rows;
  for (const Tool& t : toolTable()) rows.emplace_back(t.name);
  std::vector<std::string> lines;
  for (const auto& [name, line] : catalogueLines()) lines.push_back(name);
  EXPECT_EQ(rows, lines);
}

// The names of the rows that change nothing, in table order.
std::vector<std::string> readOnlyRows() {
  // Taken from the table's own flag, so a new row needs no edit here. Whether the flag is true to
  // what a tool does is a separate matter, checked by `ReadOnlyRowsSendNoWrite`.
  std::vector<std::string> names;
  for (const Tool& t : toolTable()) {
    if (t.readOnly())
      names.emplace_back(t.name);
  }
  return names;
}

// Both refusal texts are suffixes: the expected message is the tool's name followed directly by
// one of them, hence the leading blank.
constexpr char kReadOnlyRefusal[] =
    " is not available: routelark runs read-only (ROUTELARK_READ_ONLY)";
constexpr char kListRefusal[] =
    " is not available: routelark runs with a tool allow-list "
    "(ROUTELARK_TOOLS)";

// Only membership in `offered` counts, since `listReply` takes its order from the catalogue. As an
// empty list stands for every tool, a case that offers nothing cannot be written in this table.
struct FilterCase {
  const char* name;
  const char* readOnly;  // null: unset
  const char* tools;
  std::vector<std::string> offered;  // empty: every tool
};

TEST(ToolFilter, CatalogueAndCallsFollowTheEnvironment) {
  const std::vector<std::string> readOnly = readOnlyRows();
  // Unset, empty and white space only all mean no restriction, for either variable. Items are
  // trimmed and empty ones dropped, so `" get_site , ,add_site,"` leaves two names. With both
  // variables set, a tool must pass both: of the four names in the last case, `add_site` and
  // `stop_caddy` fall to read-only mode.
  const std::vector<FilterCase> cases = {
      {"neither set", nullptr, nullptr, {}},
      {"both empty", "", "", {}},
      {"read-only off", "0", nullptr, {}},
      {"read-only off spelled out", "False", nullptr, {}},
      {"read-only 1", "1", nullptr, readOnly},
      {"read-only TRUE", "TRUE", nullptr, readOnly},
      {"read-only on", "on", "", readOnly},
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
      {"read-only with a line feed", "1\n", nullptr, readOnly},
      {"a list of white space only", "\n", " \n", {}},
      {"both: the read-only tools of the list",
       "yes",
       "add_site,export_config,stop_caddy,caddy_status",
       {"export_config", "caddy_status"}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ToolFilter> f = parseToolFilter(c.readOnly, c.tools);
    // Fatal, because `*f` is used from here on. It also ends the test, so the cases after a
    // failing one do not run.
    ASSERT_TRUE(f.ok()) << f.error();
    auto offered = [&](const std::string& name) {
      return c.offered.empty() || std::find(c.offered.begin(), c.offered.end(),
                                            name) != c.offered.end();
    };

    // The listed descriptors are the catalogue's own lines, in its order.
    EXPECT_EQ(serveText(kList, "127.0.0.1:1", *f), listReply(offered));

    // A held-back tool is refused before anything is sent; an offered one
    // reaches its handler.
    for (const Tool& tool : toolTable()) {
      std::string name(tool.name);
      SCOPED_TRACE(name);
      // A fresh server for each tool, so that the empty request list checked below speaks for this
      // call alone.
      FakeAdmin admin;
      Reply r = callTool(admin.host(), name, "{}", *f);
      if (offered(name)) {
        // Only the refusal phrase is ruled out. With `{}` as arguments many tools fail for reasons
        // of their own, and that is no concern of the filter.
        EXPECT_EQ(r.text.find(" is not available: "), std::string::npos)
            << r.text;
        continue;
      }
      EXPECT_TRUE(r.isError);
      // When both rules hold a tool back, the read-only text wins. In the last case `stop_caddy`
      // is listed but writes, so it gets the read-only text, while `list_sites` only reads but is
      // not listed, so it gets the allow-list text.
      EXPECT_EQ(r.text,
                name + (f->readOnly && !tool.readOnly() ? kReadOnlyRefusal
                                                        : kListRefusal));
      EXPECT_TRUE(admin.requests().empty());
    }
  }
}

// What read-only mode promises, judged by the requests each row sends
// with arguments that let every tool reach its edit: the read-only rows
// read (GET) or ask for answers that change nothing (adapt, validate), and
// every other row writes.
TEST(ToolFilter, ReadOnlyRowsSendNoWrite) {
  const std::string proxySite =
      R"({"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"A:2"}]}],"match":[{"path":["/api/*"]}]},{"handle":[)" +
      kProxy + R"(]}]}],"match":[{"host":["d.test"]}],"terminal":true})";
  const std::string fileSite =
      R"({"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"vars","root":"/srv"},{"handler":"file_server"}]}]}],"match":[{"host":["f.test"]}],"terminal":true})";
  const std::string wipSite =
      R"({"handle":[{"handler":"subroute"}],"match":[{"host":["wip.localhost"]}]})";
  const std::string routes =
      "[" + proxySite + "," + fileSite + "," + wipSite + "]";
  // Built from the same `routes` that are served at `kRoutesPath`, so a tool sees the same sites
  // whichever of the two it reads.
  const std::string config = configWith(routes);
  // Every tool reads only the arguments it knows.
  const std::string args =
      R"({"domain":"d.test","upstream":"B:2","path":"/api","username":"u",)"
      R"("password":"pw","header":"X-A","value":"1","root":"/www",)"
      R"("browse":false,"project":"p","port":3000,"caddyfile":":80",)"
      R"("config":{"apps":{}}})";
  // Keeps a value inherited from the shell from influencing the run.
  unsetenv("REVIEW_DOMAIN");
  for (const Tool& tool : toolTable()) {
    std::string name(tool.name);
    SCOPED_TRACE(name);
    FakeAdmin admin;
    admin.on("GET", "/config/", {200, config + "\n", kEtag});
    admin.on("GET", kRoutesPath, {200, routes + "\n", kEtag});
    admin.on("POST", "/adapt", {200, R"({"result":{}})"});
    admin.on("POST", "/validate", {200, ""});
    // New sites need a free name; the file root a file server.
    std::string call = args;
    // `find` hits the `domain` value, the only place where `d.test` occurs in `args`. The
    // replacement names have six characters too.
    if (name == "add_site" || name == "add_file_server")
      call.replace(call.find("d.test"), 6, "n.test");
    if (name == "update_file_root")
      call.replace(call.find("d.test"), 6, "f.test");
    Reply reply = callTool(admin.host(), name, call);
    SCOPED_TRACE(reply.text);
    std::vector<std::string> writes;
    for (const Recorded& r : admin.requests()) {
      // These two POSTs only ask a question. A POST to any other path counts as a write, as does
      // every method other than GET.
      bool asks =
          r.method == "POST" && (r.path == "/adapt" || r.path == "/validate");
      if (r.method != "GET" && !asks)
        writes.push_back(r.method + " " + r.path);
    }
    if (tool.readOnly()) {
      EXPECT_TRUE(writes.empty()) << ::testing::PrintToString(writes);
    } else {
      // Guards against an empty proof. A tool that stopped at its arguments would send no write
      // and look harmless, so a new writing tool may need more keys in `args` or another site in
      // `routes`. The trace above shows the reply that explains the stop.
      EXPECT_FALSE(writes.empty()) << "the arguments reach no edit";
    }
  }
}

// The counterpart to the refusals: a tool that passes both rules runs as usual. The last check
// fixes the order of lookup and filter, since `nope` must get the unknown-tool error and not a
// text saying it is unavailable.
TEST(ToolFilter, AnOfferedToolStillTalksToCaddy) {
  ToolFilter f = parseToolFilter("1", "list_sites").value();
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, "{}\n"});
  Reply r = callTool(admin.host(), "list_sites", "{}", f);
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(admin.requests().size(), 1u);
  // Unknown names stay unknown, whatever the filter.
  EXPECT_EQ(serveText(toolCall("nope", "{}"), admin.host(), f),
            "{\"error\":{\"code\":-32601,\"message\":\"Unknown tool: "
            "nope\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n");
}

TEST(ToolFilter, BadValuesAreRefused) {
  struct Bad {
    const char* readOnly;
    const char* tools;
    std::string want;
  };
  // Outer white space is trimmed before the value is quoted, so `"ture\n"` is reported as `ture`,
  // but a line end between two names stays and makes them one unknown name. Commas with no name
  // between them are an error, unlike a list of white space only, which counts as unset. A bad
  // read-only value fails even beside a good list.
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

}  // namespace
}  // namespace routelark
