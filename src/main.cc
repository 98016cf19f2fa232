#include <cstdio>
#include <cstring>

#include "server.h"
#include "version.h"

namespace {

constexpr char kUsage[] =
    "Usage: routelark [--version | --help]\n"
    "\n"
    "routelark lets an AI assistant manage a running Caddy web server through\n"
    "Caddy's admin API. An MCP client starts it and speaks JSON-RPC 2.0 on\n"
    "stdin and stdout, one message per line; it takes no other options.\n"
    "\n"
    "Environment:\n"
    "  CADDY_HOST     Caddy's admin API as host:port (not a URL), or\n"
    "                 unix//path/to/admin.sock for a unix socket;\n"
    "                 default localhost:2019\n"
    "  REVIEW_DOMAIN  the domain for add_wip_environment; default "
    "wip.localhost\n"
    "  PATH, TMPDIR   where validate_config finds caddy and writes its file\n"
    "\n"
    "See routelark(1) and the README for registering it with a client.\n";

}  // namespace

int main(int argc, char** argv) {
  // Only these two, alone; any other arguments are ignored, as clients may
  // pass some.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("routelark %.*s\n",
                static_cast<int>(routelark::kVersion.size()),
                routelark::kVersion.data());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return routelark::runMain();
}
