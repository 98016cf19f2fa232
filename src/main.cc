/*
 * Handles the process's start and end around a server that speaks JSON-RPC on stdin and stdout. A
 * lone version or help flag is answered first and ends the run before the environment is looked
 * at. Otherwise the tool filter is parsed from two environment variables, and only an accepted one
 * is moved into runMain, whose result becomes the exit status. A probe built from CADDY_HOST is
 * lent to runMain through a callback, and whether it is done afterwards decides between a normal
 * return and an immediate exit.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <unistd.h>

#include "result.h"
#include "server.h"
#include "startup_probe.h"
#include "tool_router.h"
#include "version.h"

namespace {

// Adjacent literals join into one string, so a line ends only where \n is written; some printed
// lines span two literals. The exit statuses and defaults named here are a promise to users:
// change them together with the code that sets them, such as the return of 2 in main.
constexpr char kUsage[] =
    "Usage: routelark [-h | --help | --version]\n"
    "\n"
    "routelark lets an AI assistant manage a running Caddy web server through\n"
    "Caddy's admin API. An MCP client starts it and speaks JSON-RPC 2.0 on\n"
    "stdin and stdout, one message per line; it takes no other options.\n"
    "Register it with a client, for example:\n"
    "  claude mcp add --scope user caddy -e CADDY_HOST=localhost:2019 \\\n"
    "    -- /usr/bin/routelark\n"
    "\n"
    "Environment:\n"
    "  CADDY_HOST           Caddy's admin API: host:port, http://host:port,\n"
    "                       https://host:port for Caddy's remote admin (TLS\n"
    "                       with a client certificate), or unix//path or\n"
    "                       unix//path|mode for a unix socket; no trailing\n"
    "                       slash, no user@; default localhost:2019\n"
    "  CADDY_CLIENT_CERT    PEM file: the client certificate for https://\n"
    "  CADDY_CLIENT_KEY     PEM file: its private key\n"
    "  CADDY_CA_CERT        PEM file: the CA to trust for Caddy's certificate\n"
    "                       (the server certificate is always verified; by\n"
    "                       default against the system's CAs)\n"
    "  REVIEW_DOMAIN        the site add_wip_environment adds to (it must\n"
    "                       exist); default wip.localhost\n"
    "  ROUTELARK_READ_ONLY  1, true, yes or on: offer only the tools that\n"
    "                       change nothing; 0, false, no, off or empty: all\n"
    "                       tools (default); anything else is refused\n"
    "  ROUTELARK_TOOLS      name,name,...: offer only these tools (with\n"
    "                       ROUTELARK_READ_ONLY, only its read-only ones);\n"
    "                       an unknown name is refused at start\n"
    "  PATH, TMPDIR         where validate_config finds caddy and writes its\n"
    "                       file\n"
    "\n"
    "With an https:// CADDY_HOST, an error ends with its likely cause:\n"
    "  (Caddy's remote admin needs a client certificate: set "
    "CADDY_CLIENT_CERT and\n"
    "  CADDY_CLIENT_KEY)\n"
    "  (is the client certificate FILE one that Caddy's admin.remote\n"
    "  access_control lists?): Caddy refused the certificate, or the host is\n"
    "  none of the identifiers in Caddy's admin.identity\n"
    "  (Caddy's certificate is not trusted: set CADDY_CA_CERT to the root of "
    "the CA\n"
    "  that issued it)\n"
    "A file that cannot be read is named before anything is sent:\n"
    "  CADDY_CLIENT_CERT: cannot read FILE: No such file or directory\n"
    "Caddy's permissions refuse as Caddy answers:\n"
    "  API error 403: {\"error\":\"not authorized to use this method\"}\n"
    "  API error 403: {\"error\":\"not authorized to access this path\"}\n"
    "A CADDY_HOST holding @ is refused at every call, nothing sent:\n"
    "  CADDY_HOST must not hold a user name or password (\"@\"): Caddy's admin "
    "API\n"
    "  takes none; use host:port, https://host:port with CADDY_CLIENT_CERT "
    "and\n"
    "  CADDY_CLIENT_KEY, or unix//path\n"
    "\n"
    "Exit status: 0 when stdin ends; 1 when stdin cannot be read or a reply\n"
    "cannot be written whole; 2 when ROUTELARK_READ_ONLY or ROUTELARK_TOOLS\n"
    "is refused at start.\n"
    "See routelark(1) and /usr/share/doc/routelark/README.md.gz.\n";

// The absolute path of this binary, for the line a terminal user copies.
std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A failed readlink gives -1, for example where /proc is not mounted. The bare name then stands
  // in, which a shell resolves through PATH.
  if (n <= 0)
    return "routelark";
  // readlink writes no terminating NUL, so the returned count sets the string's length.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  // Only these, alone; any other arguments are ignored, as clients may pass
  // some.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    // The precision in %.*s must be an int, hence the cast; it bounds the print to the view's own
    // length, so no NUL is needed after it.
    std::printf("routelark %.*s\n",
                static_cast<int>(routelark::kVersion.size()),
                routelark::kVersion.data());
    return 0;
  }
  // With argc == 2 required, "routelark --help x" has argc 3 and starts the server instead.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A typo in either variable must stop the start, not widen what the
  // assistant may do.
  routelark::Result<routelark::ToolFilter> filter = routelark::parseToolFilter(
      std::getenv("ROUTELARK_READ_ONLY"), std::getenv("ROUTELARK_TOOLS"));
  if (!filter.ok()) {
    // Diagnostics go to stderr because stdout carries the protocol, where a stray line would break
    // the client's parsing.
    std::fprintf(stderr, "routelark: %s\n", filter.error().c_str());
    return 2;
  }
  // Clients always give a pipe; a terminal means a person started it by hand
  // and would otherwise face a silent wait.
  if (isatty(0) == 1) {
    // Only a hint: the run goes on and serves whatever is typed. selfPath() returns a temporary
    // that lives until the call ends, so its c_str() stays valid for the print.
    std::fprintf(stderr,
                 "routelark speaks MCP (JSON-RPC 2.0) on stdin and stdout for "
                 "an AI assistant's client; register it, e.g. claude mcp add "
                 "--scope user caddy -e CADDY_HOST=localhost:2019 -- %s "
                 "(see routelark --help); Ctrl-D ends it\n",
                 selfPath().c_str());
  }
  // getenv gives null when CADDY_HOST is unset, and that null is handed on as it is. The probe is
  // declared before runMain is called because the callback holds a reference to it.
  routelark::StartupProbe probe(std::getenv("CADDY_HOST"));
  // The ok() check above is what permits *filter here; after the move its content must not be used
  // again.
  int status =
      routelark::runMain(std::move(*filter), [&probe] { probe.start(); });
  // A look still waiting must not hold the end up, nor run into exit's
  // clean-up: leave at once, the replies are all written.
  if (!probe.done()) {
    // _Exit flushes no stdio buffers and runs no destructors or atexit handlers, so buffered
    // output must be pushed out first; in the other order it would be lost.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
