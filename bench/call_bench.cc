// routelark's own work per tool call on large configurations, measured as
// whole calls through MCPServer against a local fake admin API (a child
// process serving a generated Caddy-shaped configuration), minus a floor that
// makes the same admin exchanges without any JSON work.
//
//   call_bench                   the table `make bench` prints
//   call_bench --rss SITES       peak RSS of export_config (own process)
//   call_bench --startup BINARY  start to first reply of a routelark binary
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client.h"
#include "server.h"

using namespace routelark;
using Clock = std::chrono::steady_clock;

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

// The fake admin API: keep-alive HTTP/1.1, GET answers the configuration
// with an ETag, PATCH/PUT/POST read their body and answer 200.
void serveConnection(int fd, const std::string& config) {
  {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[1 << 16];
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
          goto done;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, headEnd);
      std::size_t len = 0;
      for (std::size_t p = head.find("\r\n"); p != std::string::npos;
           p = head.find("\r\n", p + 2)) {
        if (strncasecmp(head.c_str() + p + 2, "content-length:", 15) == 0)
          len = std::strtoul(head.c_str() + p + 17, nullptr, 10);
      }
      while (in.size() < headEnd + 4 + len) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
          goto done;
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, headEnd + 4 + len);
      bool get = head.rfind("GET ", 0) == 0;
      const std::string& body = get ? config : std::string();
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Etag: \"bench\"\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n";
      if (write(fd, reply.data(), reply.size()) < 0)
        goto done;
      std::size_t off = 0;
      while (off < body.size()) {
        ssize_t w = write(fd, body.data() + off, body.size() - off);
        if (w <= 0)
          goto done;
        off += static_cast<std::size_t>(w);
      }
    }
  done:
    close(fd);
  }
}

// Each client keeps its connection: one thread per connection.
void serveAdmin(int listenFd, const std::string& config) {
  for (;;) {
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd >= 0)
      std::thread(serveConnection, fd, std::cref(config)).detach();
  }
}

struct Admin {
  pid_t pid = -1;
  int port = 0;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

Admin startAdmin(int sites) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0) {
    std::perror("fake admin");
    std::exit(1);
  }
  socklen_t alen = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
  Admin a;
  a.port = ntohs(addr.sin_port);
  a.pid = fork();
  if (a.pid == 0) {
    serveAdmin(fd, configText(sites));
    _exit(0);
  }
  close(fd);
  return a;
}

void stopAdmin(const Admin& a) {
  kill(a.pid, SIGKILL);
  waitpid(a.pid, nullptr, 0);
}

// Counts the reply bytes and drops them.
class Sink : public std::streambuf {
 public:
  std::size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<std::size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++bytes;
    return c;
  }
};

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string toolCall(const std::string& name, const std::string& args) {
  return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{"
         "\"name\":\"" +
         name + "\",\"arguments\":" + args + "}}";
}

struct Call {
  double callMs;   // median of the whole calls
  double floorMs;  // median of the bare exchanges
  std::size_t replyBytes;
  double bestCallMs, bestFloorMs;  // the least of each
  double own() const { return std::max(0.0, callMs - floorMs); }
  // On a shared machine the least times are the ones others disturbed least.
  double bestOwn() const { return std::max(0.0, bestCallMs - bestFloorMs); }
};

// Runs `line` through a server `rounds` times, interleaved with the floor.
template <class Floor>
Call measure(const std::string& host, const std::string& line, int rounds,
             Floor floor) {
  Sink sink;
  std::ostream out(&sink);
  MCPServer server(NewCaddyClient(host), out);
  json::Value msg = json::parse(line).value();
  HttpClient bare(kAdminTimeout);
  std::vector<double> calls, floors;
  std::size_t replyBytes = 0;
  for (int i = 0; i < rounds + 1; ++i) {
    std::size_t before = sink.bytes;
    auto t0 = Clock::now();
    server.handleRequest(msg);
    double c = msSince(t0);
    replyBytes = sink.bytes - before;
    t0 = Clock::now();
    floor(bare);
    double f = msSince(t0);
    if (i == 0)
      continue;  // warm-up: connections, first-touch of buffers
    calls.push_back(c);
    floors.push_back(f);
  }
  return {median(calls), median(floors), replyBytes,
          *std::min_element(calls.begin(), calls.end()),
          *std::min_element(floors.begin(), floors.end())};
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

long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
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
  Admin admin = startAdmin(sites);
  Sink sink;
  std::ostream out(&sink);
  {
    MCPServer server(NewCaddyClient(admin.host()), out);
    server.handleRequest(json::parse(toolCall("export_config", "{}")).value());
    std::size_t reply = sink.bytes;
    long peak = peakRssKiB();
    // A small call afterwards: what the huge one needed must be gone.
    server.handleRequest(json::parse("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":"
                                     "\"tools/list\"}")
                             .value());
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

// Start to first reply of the routelark program: initialize, then its reply.
// With `versionOnly` the program only prints its version: the cost of
// loading it and its libraries, the floor of the start.
double startupMs(const char* binary, bool versionOnly = false) {
  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      return -1;
    // posix_spawn, not fork: after the 100k-site runs this process is
    // large, and copying its page tables would be timed as routelark's start.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(binary),
                    versionOnly ? const_cast<char*>("--version") : nullptr,
                    nullptr};
    auto t0 = Clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, binary, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0)
      return -1;
    close(in[0]);
    close(out[1]);
    const char kInit[] =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":"
        "{}}\n";
    if (write(in[1], kInit, sizeof kInit - 1) < 0)
      return -1;
    char buf[4096];
    std::string got;
    while (got.find('\n') == std::string::npos) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ms.push_back(msSince(t0));
    close(in[1]);
    close(out[0]);
    waitpid(pid, nullptr, 0);
  }
  return median(ms);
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
  Admin admin = startAdmin(sites);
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
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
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
    std::printf("start to first reply: %.2f ms (loading alone: %.2f ms)\n",
                startupMs(argv[2]), startupMs(argv[2], true));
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
    Admin admin = startAdmin(sites);
    std::string url = "http://" + admin.host() + "/config/";
    double configBytes = static_cast<double>(configText(sites).size());
    Call c = measure(admin.host(), toolCall("export_config", "{}"),
                     sites > 10000 ? 5 : 21,
                     [&](HttpClient& bare) { (void)mustGet(bare, url); });
    std::printf(
        "%-34s %12.2f %12.2f %6.0f MB/s   %s [%.2f ms, %.0f MB/s]\n",
        (std::string("export_config ") + std::to_string(sites) + " sites (" +
         std::to_string(int(configBytes / 1e5) / 10.0).substr(0, 4) + " MB)")
            .c_str(),
        c.own(), c.floorMs, configBytes / 1e6 / (c.own() / 1e3),
        sites == 10000 ? ">= 190 MB/s (stretch 300)" : "", c.bestOwn(),
        configBytes / 1e6 / (c.bestOwn() / 1e3));
    if (sites == 10000) {
      std::string routes = routesText(sites);
      std::string patch =
          "http://" + admin.host() + "/config/apps/http/servers/srv0/routes";
      Call e =
          measure(admin.host(), toolCall("update_upstream", editArgs(sites, 0)),
                  21, [&](HttpClient& bare) {
                    mustPatch(bare, patch, routes, mustGet(bare, url));
                  });
      std::printf("%-34s %12.2f %12.2f %7.2f ms   %s [%.2f ms]\n",
                  "update_upstream 10000 sites", e.own(), e.floorMs, e.own(),
                  "<= 1 % of real Caddy's edit (bench/real_caddy.sh)",
                  e.bestOwn());
    }
    stopAdmin(admin);
  }
  RssFigures r = rssInChild(argv[0], 100000);
  double goal = static_cast<double>(r.reply + 3 * r.config) / 1048576.0 + 8;
  std::printf(
      "%-34s %12s %12s %6.0f MiB   <= reply + 3 x config + 8 MiB = "
      "%.0f MiB\n",
      "export_config 100000: peak RSS", "", "",
      static_cast<double>(r.peakKiB) / 1024.0, goal);
  std::printf("%-34s %12s %12s %6.0f MiB   memory given back\n",
              "  RSS after a small call next", "", "",
              static_cast<double>(r.afterKiB) / 1024.0);
  if (binary != nullptr) {
    std::printf("%-34s %12s %12.2f %7.2f ms   <= 12 ms\n",
                "start to first reply", "", startupMs(binary, true),
                startupMs(binary));
  }
  return 0;
}
