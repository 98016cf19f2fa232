// routelark's own work per tool call on large configurations, measured as
// whole calls through MCPServer against a local fake admin API (a child
// process serving a generated Caddy-shaped configuration), minus a floor that
// makes the same admin exchanges without any JSON work.
//
//   call_bench                   the table `make bench` prints
//   call_bench --rss SITES       peak RSS of export_config (own process)
//   call_bench --startup BINARY  start to first reply of a routelark binary,
//                                beside the C floor (first_reply_floor)
//   call_bench --config SITES [ADMIN LISTEN]
//                                prints the generated configuration (with
//                                ADMIN and LISTEN: the one for a real Caddy)
//   call_bench --caddy HOST SITES [CALLS]
//                                update_upstream against a real Caddy that
//                                holds the generated configuration
//                                (bench/real_caddy.sh sets one up)
//   call_bench --edit SITES CALLS
//                                only update_upstream calls against the
//                                fake admin API, for a profiler
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "client.h"
#include "server.h"

using namespace routelark;
using namespace routelark::bench;

namespace {

// Caddy's own compact form of a Caddyfile site `D { reverse_proxy U;
// header X-Site N }`: members sorted, no blanks.
std::string siteRoute(int i, const std::string& upstream) {
  std::string d = "site" + std::to_string(i) + ".example.com";
  std::string u = !upstream.empty()
                      ? upstream
                      : "10.0.0." + std::to_string(i % 250) + ":8080";
  return "{\"handle\":[{\"handler\":\"subroute\",\"routes\":[{\"handle\":[{"
         "\"handler\":\"headers\",\"response\":{\"set\":{\"X-Site\":[\"" +
         std::to_string(i) +
         "\"]}}},{\"handler\":\"reverse_proxy\",\"upstreams\":[{\"dial\":\"" +
         u + "\"}]}]}]}],\"match\":[{\"host\":[\"" + d +
         "\"]}],\"terminal\":true}";
}

// With `lastUpstream`, the last site's upstream is that instead.
std::string routesText(int sites, const std::string& lastUpstream = {}) {
  std::string out = "[";
  for (int i = 0; i < sites; ++i) {
    if (i > 0)
      out += ',';
    out += siteRoute(i, i == sites - 1 ? lastUpstream : std::string());
  }
  out += ']';
  return out;
}

std::string configText(int sites) {
  return "{\"apps\":{\"http\":{\"servers\":{\"srv0\":{\"listen\":[\":443\"],"
         "\"routes\":" +
         routesText(sites) + "}}}}}";
}

// The same sites for a real Caddy: its admin API and the site server on
// loopback ports, and no automatic HTTPS (no certificates are ever sought).
std::string caddyConfigText(int sites, const std::string& admin,
                            const std::string& listen) {
  return "{\"admin\":{\"listen\":\"" + admin +
         "\"},\"apps\":{\"http\":{\"servers\":{\"srv0\":{\"automatic_https\":"
         "{\"disable\":true},\"listen\":[\"" +
         listen + "\"],\"routes\":" + routesText(sites) + "}}}}}";
}

// The fake admin API serving `sites` generated sites, made in its own
// process: --rss measures this one's peak.
Admin startSites(int sites) {
  return startAdmin([sites] { return configText(sites); });
}

// The floor's exchanges; the GET gives the ETag the PATCH is sent under,
// as the tools do (Caddy checks it against its configuration).
std::string mustGet(HttpClient& c, const std::string& url) {
  Result<Response> r = c.exchange("GET", url, nullptr, "", "");
  if (!r.ok() || r->status != 200) {
    std::fprintf(stderr, "floor GET failed\n");
    std::exit(1);
  }
  return r->etag;
}

void mustPatch(HttpClient& c, const std::string& url, const std::string& body,
               const std::string& etag) {
  Result<Response> r =
      c.exchange("PATCH", url, &body, "application/json", etag);
  if (!r.ok() || r->status != 200) {
    std::fprintf(stderr, "floor PATCH failed\n");
    std::exit(1);
  }
}

long currentRssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One export_config at `sites` in a fresh process: prints "peak now reply
// config" in KiB/bytes on one line.
int rssMode(int sites) {
  Admin admin = startSites(sites);
  Sink sink;
  std::ostream out(&sink);
  {
    MCPServer server(NewCaddyClient(admin.host()), out);
    std::istringstream call(toolCall("export_config", "{}") + "\n");
    server.serve(call);
    std::size_t reply = sink.bytes;
    long peak = peakRssKiB();
    // A small call afterwards: what the huge one needed must be gone.
    std::istringstream small(
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
    server.serve(small);
    long after = currentRssKiB();
    std::printf(
        "%ld %ld %zu %zu\n", peak, after, reply,
        configText(0).size() + routesText(sites).size() - routesText(0).size());
  }
  stopAdmin(admin);
  return 0;
}

struct RssFigures {
  long peakKiB = 0, afterKiB = 0;
  std::size_t reply = 0, config = 0;
};

RssFigures rssInChild(const char* self, int sites) {
  std::string cmd = std::string(self) + " --rss " + std::to_string(sites);
  RssFigures r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr || std::fscanf(p, "%ld %ld %zu %zu", &r.peakKiB, &r.afterKiB,
                                  &r.reply, &r.config) != 4) {
    std::fprintf(stderr, "rss run failed\n");
    std::exit(1);
  }
  pclose(p);
  return r;
}

std::string editArgs(int sites, int round);

const char kInitLine[] =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":"
    "{}}\n";

// A child running a binary with its stdin and stdout on pipes: `in` is
// written to, `out` read from.
struct Piped {
  pid_t pid = -1;  // -1 when it could not be started
  int in = -1, out = -1;
};

// Starts `binary` with `envp` as its environment; `started` is taken just
// before the spawn, so only the child's own start follows it.
Piped spawnPiped(const std::string& binary, char* const envp[],
                 Clock::time_point& started) {
  Piped p;
  int in[2], out[2];
  if (pipe(in) != 0)
    return p;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return p;
  }
  // posix_spawn, not fork: after the 100k-site runs this process is
  // large, and copying its page tables would be timed as routelark's start.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  started = Clock::now();
  if (posix_spawn(&p.pid, binary.c_str(), &fa, nullptr, argv, envp) != 0)
    p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

void finish(const Piped& p) {
  close(p.in);
  close(p.out);
  if (p.pid > 0)
    waitpid(p.pid, nullptr, 0);
}

// Spawns `binary` with `env` added, writes `input` and times until `lines`
// reply lines have come; `got` receives them. -1 when it cannot run.
double spawnAndTalk(const std::string& binary, const std::string& input,
                    int lines, const std::vector<std::string>& env,
                    std::string& got) {
  std::vector<std::string> envText(env);
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  Clock::time_point t0;
  Piped child = spawnPiped(binary, envp.data(), t0);
  double ms = -1;
  got.clear();
  if (child.pid > 0 && write(child.in, input.data(), input.size()) >= 0) {
    char buf[1 << 16];
    while (std::count(got.begin(), got.end(), '\n') < lines) {
      ssize_t n = read(child.out, buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ms = msSince(t0);
  }
  finish(child);
  return ms;
}

struct Startup {
  double floorMs = -1, programMs = -1;
  bool sameReply = false;
};

// Start to first reply of `binary` and of the C floor that answers the same
// initialize line, run by turns so that both see the same load.
Startup startup(const std::string& binary, const std::string& floor) {
  std::vector<double> floors, programs;
  std::string floorReply, reply;
  for (int i = 0; i < 41; ++i) {
    floors.push_back(spawnAndTalk(floor, kInitLine, 1, {}, floorReply));
    programs.push_back(spawnAndTalk(binary, kInitLine, 1, {}, reply));
  }
  return {median(floors), median(programs), reply == floorReply};
}

// Spawn, initialize and one update_upstream at `sites`: where the set-up
// left out of the start is paid.
double firstCallMs(const std::string& binary, const Admin& admin, int sites) {
  std::vector<double> ms;
  std::string got;
  for (int i = 0; i < 11; ++i) {
    ms.push_back(spawnAndTalk(
        binary,
        kInitLine + toolCall("update_upstream", editArgs(sites, i)) + "\n", 2,
        {"CADDY_HOST=" + admin.host()}, got));
  }
  return median(ms);
}

// The program's own page faults per update_upstream at `sites`, over
// `calls` calls after a first one: each call waits for its reply.
double editFaultsInProgram(const std::string& binary, const Admin& admin,
                           int sites, int calls) {
  std::string host = "CADDY_HOST=" + admin.host();
  char* envp[] = {host.data(), nullptr};
  Clock::time_point started;
  Piped child = spawnPiped(binary, envp, started);
  std::string stat = "/proc/" + std::to_string(child.pid) + "/stat";
  long first = 0, last = 0;
  bool ok = child.pid > 0;
  for (int i = 0; ok && i <= calls; ++i) {
    std::string line = toolCall("update_upstream", editArgs(sites, i)) + "\n";
    ok = write(child.in, line.data(), line.size()) ==
         static_cast<ssize_t>(line.size());
    char c = 0;
    while (ok && c != '\n') ok = read(child.out, &c, 1) == 1;
    (i == 0 ? first : last) = pageFaults(stat);
  }
  finish(child);
  return ok ? static_cast<double>(last - first) / calls : -1;
}

// The C floor, built beside this program.
std::string floorBinary() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return self.substr(0, self.rfind('/') + 1) + "first_reply_floor";
}

std::string lastSite(int sites) {
  return "site" + std::to_string(sites - 1) + ".example.com";
}

std::string editArgs(int sites, int round) {
  return "{\"domain\":\"" + lastSite(sites) +
         "\",\"upstream\":\"10.9.9.9:" + std::to_string(1000 + round % 2) +
         "\"}";
}

int editMode(int sites, int calls) {
  Admin admin = startSites(sites);
  Sink sink;
  std::ostream out(&sink);
  {
    MCPServer server(NewCaddyClient(admin.host()), out);
    for (int i = 0; i < calls; ++i) {
      server.handleRequest(
          json::parse(toolCall("update_upstream", editArgs(sites, i))).value());
    }
  }
  stopAdmin(admin);
  std::printf("%d calls, %zu reply bytes\n", calls, sink.bytes);
  return 0;
}

int caddyMode(const std::string& host, int sites, int calls) {
  Sink sink;
  std::ostream out(&sink);
  MCPServer server(NewCaddyClient(host), out);
  HttpClient bare(kAdminTimeout);
  std::string base = "http://" + host;
  std::vector<double> callMs, bareMs;
  for (int i = 0; i < calls; ++i) {
    json::Value msg =
        json::parse(toolCall("update_upstream", editArgs(sites, i))).value();
    auto tool = [&] {
      auto t0 = Clock::now();
      server.handleRequest(msg);
      callMs.push_back(msSince(t0));
    };
    // The same two exchanges, directly: read the whole configuration, write
    // one server's routes back. Another upstream than the call leaves, as
    // Caddy skips reloading an unchanged configuration.
    auto direct = [&] {
      std::string routes =
          routesText(sites, "10.9.9.9:" + std::to_string(2000 + i % 2));
      auto t0 = Clock::now();
      std::string etag = mustGet(bare, base + "/config/");
      mustPatch(bare, base + "/config/apps/http/servers/srv0/routes", routes,
                etag);
      bareMs.push_back(msSince(t0));
    };
    // Alternate which goes first: Caddy is still cleaning up after a reload
    // when the next request comes.
    if (i % 2 == 0) {
      tool();
      direct();
    } else {
      direct();
      tool();
    }
    std::printf("  call %d: tool %.0f ms, direct %.0f ms\n", i, callMs.back(),
                bareMs.back());
  }
  double c = median(callMs), b = median(bareMs);
  double cMin = *std::min_element(callMs.begin(), callMs.end());
  double bMin = *std::min_element(bareMs.begin(), bareMs.end());
  std::printf(
      "real Caddy, %d sites, %d update_upstream calls:\n"
      "  median: call %.0f ms, the two admin exchanges alone %.0f ms\n"
      "  least:  call %.0f ms, the two admin exchanges alone %.0f ms\n"
      "  Caddy's own time for the edit is about %.0f ms, so 1 %% is %.1f ms;\n"
      "  routelark's own work is the fake-admin figure of `make bench` (the\n"
      "  difference here is within Caddy's call-to-call spread)\n",
      sites, calls, c, b, cMin, bMin, b, b / 100);
  // The export against the same Caddy: the call beside its one GET.
  std::string url = base + "/config/";
  Result<Response> answer = bare.exchange("GET", url, nullptr, "", "");
  double bytes = answer.ok() ? static_cast<double>(answer->body.size()) : 0;
  Call e = measure(
      host, toolCall("export_config", "{}"), 11,
      [&](HttpClient& h) { (void)mustGet(h, url); }, Through::kMessageLoop);
  std::printf(
      "  export_config: call %.1f ms, the GET alone %.1f ms: own %.1f ms, "
      "%.0f MB/s of %.1f MB [least %.0f MB/s]\n",
      e.callMs, e.floorMs, e.own(), bytes / 1e6 / (e.own() / 1e3), bytes / 1e6,
      bytes / 1e6 / (e.bestOwn() / 1e3));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // As the program does.
  keepMemoryBetweenCalls();
  if (argc == 3 && std::strcmp(argv[1], "--rss") == 0)
    return rssMode(std::atoi(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "--config") == 0) {
    int sites = std::atoi(argv[2]);
    std::fputs(argc >= 5 ? caddyConfigText(sites, argv[3], argv[4]).c_str()
                         : configText(sites).c_str(),
               stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--startup") == 0) {
    Startup st = startup(argv[2], floorBinary());
    std::printf("start to first reply: %.2f ms, the C floor %.2f ms (%.2f x)\n",
                st.programMs, st.floorMs, st.programMs / st.floorMs);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--edit") == 0)
    return editMode(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc >= 4 && std::strcmp(argv[1], "--caddy") == 0)
    return caddyMode(argv[2], std::atoi(argv[3]),
                     argc > 4 ? std::atoi(argv[4]) : 5);
  const char* binary = argc > 1 ? argv[1] : nullptr;

  std::printf("%-34s %12s %12s %10s   %s\n", "call (medians; least in [])",
              "own ms", "floor ms", "figure", "goal");
  for (int sites : {10000, 100000}) {
    Admin admin = startSites(sites);
    std::string url = "http://" + admin.host() + "/config/";
    double configBytes = static_cast<double>(configText(sites).size());
    Call c = measure(
        admin.host(), toolCall("export_config", "{}"), sites > 10000 ? 5 : 21,
        [&](HttpClient& bare) { (void)mustGet(bare, url); },
        Through::kMessageLoop);
    std::printf(
        "%-34s %12.2f %12.2f %6.0f MB/s   >= 300 MB/s [%.2f ms, %.0f MB/s; "
        "%ld page faults]\n",
        (std::string("export_config ") + std::to_string(sites) + " sites (" +
         std::to_string(int(configBytes / 1e5) / 10.0).substr(0, 4) + " MB)")
            .c_str(),
        c.own(), c.floorMs, configBytes / 1e6 / (c.own() / 1e3), c.bestOwn(),
        configBytes / 1e6 / (c.bestOwn() / 1e3), c.faults);
    if (sites == 10000) {
      std::string routes = routesText(sites);
      std::string patch =
          "http://" + admin.host() + "/config/apps/http/servers/srv0/routes";
      Call e = measure(
          admin.host(), toolCall("update_upstream", editArgs(sites, 0)), 21,
          [&](HttpClient& bare) {
            mustPatch(bare, patch, routes, mustGet(bare, url));
          },
          Through::kMessageLoop);
      std::printf("%-34s %12.2f %12.2f %7.2f ms   %s [%.2f ms]\n",
                  "update_upstream 10000 sites", e.own(), e.floorMs, e.own(),
                  "<= 1 % of real Caddy's edit (bench/real_caddy.sh)",
                  e.bestOwn());
      std::printf("%-34s %12s %12s %7ld        no fresh pages per call\n",
                  "  its page faults (median)", "", "", e.faults);
    }
    stopAdmin(admin);
  }
  RssFigures r = rssInChild(argv[0], 100000);
  // The reply streams: only the configuration is held whole.
  double goal = static_cast<double>(r.config) / 1048576.0 + 16;
  std::printf(
      "%-34s %12s %12s %6.1f MiB   <= config + 16 MiB = %.1f MiB "
      "(reply %.0f MiB)\n",
      "export_config 100000: peak RSS", "", "",
      static_cast<double>(r.peakKiB) / 1024.0, goal,
      static_cast<double>(r.reply) / 1048576.0);
  std::printf("%-34s %12s %12s %6.0f MiB   memory given back\n",
              "  RSS after a small call next", "", "",
              static_cast<double>(r.afterKiB) / 1024.0);
  if (binary != nullptr) {
    Startup st = startup(binary, floorBinary());
    std::printf("%-34s %12.2f %12.2f %7.2f x    <= 1.6 x the C floor%s\n",
                "start to first reply", st.programMs, st.floorMs,
                st.programMs / st.floorMs,
                st.sameReply ? "" : " (NOT the floor's reply)");
    Admin admin = startSites(10000);
    std::printf("%-34s %12s %12s %7.0f        no fresh pages per call\n",
                "  the program's page faults per edit", "", "",
                editFaultsInProgram(binary, admin, 10000, 20));
    std::printf("%-34s %12.2f %12s %7s      (the set-up moved here)\n",
                "  spawn, initialize, one edit 10k",
                firstCallMs(binary, admin, 10000), "", "");
    stopAdmin(admin);
  }
  return 0;
}
