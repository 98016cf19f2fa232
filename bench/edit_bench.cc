// Every editing tool's own work, and list_sites', at 10,000 sites of two
// shapes, beside the real Caddy's own time for the same change:
//  - canonical: the routes add_site writes, one name each;
//  - Caddyfile: a realistic site block (two names, encode, header, a handle
//    for /api/*, a catch-all handle) adapted by the real Caddy and
//    replicated.
// Own work is a whole call through MCPServer against the fake admin API
// serving the same configuration, minus the same exchanges made bare. The
// call's exchanges are recorded once; Caddy's time is those exchanges made
// bare against the real Caddy holding that configuration (its reload for
// the write), each round followed by a /load of the configuration as it
// was. Then one route with 100,000 names, each tool in a child process with
// a memory and time limit, its peak RSS beside the configuration's size.
//
//   edit_bench [CADDY] [SITES] [CADDY_ROUNDS] [NAMES]
//   edit_bench --names NAMES TOOL   one tool on the one-route configuration
//                                   (what the main run starts per tool)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "client.h"
#include "json.h"
#include "server.h"

using namespace routelark;
using namespace routelark::bench;

namespace {

// A bcrypt hash in modular-crypt form, as add_basic_auth stores one.
constexpr const char* kHash =
    "$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy";

// One admin exchange of a tool call, as sent.
struct Exchange {
  std::string method;
  std::string path;  // below the base URL
  std::string body;
  bool hasBody = false;
  std::string contentType;
  bool guarded = false;
};

// Passes each exchange on to HTTP and keeps a copy of it.
class Recorder : public AdminTransport {
 public:
  Recorder(std::string base, std::vector<Exchange>& log)
      : base_(std::move(base)), log_(log), inner_(kAdminTimeout) {}
  Result<Response> exchange(std::string_view method, const std::string& url,
                            const std::string* body,
                            std::string_view contentType,
                            std::string_view ifMatch) override {
    log_.push_back({std::string(method), url.substr(base_.size()),
                    body != nullptr ? *body : std::string(), body != nullptr,
                    std::string(contentType), !ifMatch.empty()});
    return inner_.exchange(method, url, body, contentType, ifMatch);
  }

 private:
  std::string base_;
  std::vector<Exchange>& log_;
  HttpClient inner_;
};

// Makes the recorded exchanges again at `base`; a guarded write goes under
// the ETag of the last read, as the tools send theirs. The last status.
long replay(HttpClient& c, const std::string& base,
            const std::vector<Exchange>& log) {
  std::string etag;
  long status = 0;
  for (const Exchange& e : log) {
    Result<Response> r =
        c.exchange(e.method, base + e.path, e.hasBody ? &e.body : nullptr,
                   e.contentType, e.guarded ? etag : std::string());
    if (!r.ok())
      return 0;
    status = r->status;
    if (e.method == "GET")
      etag = r->etag;
  }
  return status;
}

bool isWrite(const Exchange& e) { return e.method != "GET"; }

struct Probe {
  std::string reply;  // the reply line of one call
  std::vector<Exchange> log;
};

// One call against the admin API at `host`, its exchanges recorded.
Probe probe(const std::string& host, const std::string& line) {
  Probe p;
  std::ostringstream out;
  std::string base = "http://" + host;
  {
    MCPServer server(CaddyClient(base, std::make_unique<Recorder>(base, p.log),
                                 kAdminTimeout),
                     out);
    server.handleRequest(json::parse(line).value());
  }
  p.reply = out.str();
  return p;
}

// The text of a reply line: its result text or error message, cut short.
std::string replyText(const std::string& line) {
  Result<json::Value> v = json::parse(line);
  if (!v.ok())
    return "(no reply)";
  const json::Value& r = *v;
  std::string text =
      r["error"].isObject() ? "error: " + r["error"]["message"].asString()
      : r["result"]["content"].asArray().empty()
          ? std::string()
          : r["result"]["content"].asArray()[0]["text"].asString();
  for (char& c : text) {
    if (c == '\n')
      c = ' ';
  }
  return text.size() > 70 ? text.substr(0, 67) + "..." : text;
}

bool loadInto(const RealCaddy& caddy, const std::string& config) {
  std::string body = config;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<Response> r =
        NewCaddyClient(caddy.admin, std::chrono::milliseconds(120000))
            .doRequest("POST", "/load", &body);
    if (r.ok()) {
      if (r->status != 200)
        std::fprintf(stderr, "Caddy refused the configuration: %s\n",
                     r->body.substr(0, 300).c_str());
      return r->status == 200;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Caddy's time for the recorded exchanges, the median of `rounds`; each
// write round is undone by loading `config` again. Negative when Caddy
// refused them.
double caddyMs(const RealCaddy& caddy, const std::string& config,
               const std::vector<Exchange>& log, int rounds) {
  bool writes = std::any_of(log.begin(), log.end(), isWrite);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    // A fresh connection: Caddy closes the old ones when it reloads.
    HttpClient c(std::chrono::milliseconds(120000));
    auto t0 = Clock::now();
    long status = replay(c, "http://" + caddy.admin, log);
    ms.push_back(msSince(t0));
    if (status != 200) {
      std::fprintf(stderr, "  Caddy answered %ld to the replayed exchanges\n",
                   status);
      return -1;
    }
    if (writes) {
      if (!loadInto(caddy, config))
        return -1;
      // Caddy finishes shutting the old servers down after it answers.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  return median(ms);
}

std::string configFor(const std::string& routes, const RealCaddy& caddy) {
  return "{\"admin\":{\"listen\":\"" + caddy.admin +
         "\"},\"apps\":{\"http\":{\"http_port\":" +
         std::to_string(caddy.httpPort) +
         ",\"https_port\":" + std::to_string(caddy.httpsPort) +
         ",\"servers\":{\"srv0\":{\"automatic_https\":{\"disable\":true},"
         "\"listen\":[\"127.0.0.1:" +
         std::to_string(caddy.httpsPort) + "\"],\"routes\":" + routes + "}}}}}";
}

std::string replaced(std::string s, const std::string& from,
                     const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos;
       at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// The canonical shape: add_site's route, and the shapes the other tools
// leave, for the sites the tools that need them act on.
std::string canonicalRoute(const std::string& domain,
                           const std::string& inner) {
  return "{\"handle\":[{\"handler\":\"subroute\",\"routes\":[" + inner +
         "]}],\"match\":[{\"host\":[\"" + domain + "\"]}],\"terminal\":true}";
}

std::string proxyRoute(const std::string& dial) {
  return "{\"handle\":[{\"handler\":\"reverse_proxy\",\"upstreams\":[{"
         "\"dial\":\"" +
         dial + "\"}]}]}";
}

std::string canonicalRoutes(int sites) {
  std::string out = "[";
  for (int i = 0; i < sites; ++i) {
    out += canonicalRoute(
               "site" + std::to_string(i) + ".example.com",
               proxyRoute("10.0.0." + std::to_string(i % 250) + ":8080")) +
           ",";
  }
  out += canonicalRoute(
      "auth-site.example.com",
      "{\"handle\":[{\"handler\":\"authentication\",\"providers\":{"
      "\"http_basic\":{\"accounts\":[{\"password\":\"" +
          std::string(kHash) +
          "\",\"username\":\"admin\"}],\"hash\":{\"algorithm\":\"bcrypt\"}}}},"
          "{\"handler\":\"reverse_proxy\",\"upstreams\":[{\"dial\":\"10.0.0.2:"
          "8080\"}]}]}");
  out += "," + canonicalRoute("paths-site.example.com",
                              proxyRoute("10.0.0.3:8080") +
                                  ",{\"group\":\"bench\",\"handle\":[{"
                                  "\"handler\":\"reverse_proxy\",\"upstreams\":"
                                  "[{\"dial\":\"10.0.0.4:8080\"}]}],\"match\":["
                                  "{\"path\":[\"/old/*\"]}]}");
  out +=
      ",{\"handle\":[{\"handler\":\"vars\",\"root\":\"/srv/files\"},{"
      "\"handler\":\"file_server\"}],\"match\":[{\"host\":[\"files-site."
      "example.com\"]}],\"terminal\":true}]";
  return out;
}

// A site block as users write one, and the sites the other tools need.
constexpr const char* kCaddyfile = R"(
bench-site.example.com, www.bench-site.example.com {
	encode gzip
	header {
		Strict-Transport-Security "max-age=31536000"
		-Server
	}
	@api path /api/*
	handle @api {
		reverse_proxy 10.0.1.1:9000
	}
	handle {
		reverse_proxy 10.0.0.1:8080
	}
}
auth-site.example.com {
	basicauth {
		admin $HASH
	}
	reverse_proxy 10.0.0.2:8080
}
paths-site.example.com {
	handle /old/* {
		reverse_proxy 10.0.0.4:8080
	}
	reverse_proxy 10.0.0.3:8080
}
files-site.example.com {
	root * /srv/files
	file_server
}
)";

// The Caddyfile's routes as Caddy adapts them, the first site block
// replicated `sites` times under the names site<i>.example.com.
std::string caddyfileRoutes(const RealCaddy& caddy, int sites) {
  std::string text = replaced(kCaddyfile, "$HASH", kHash);
  Result<json::Value> adapted =
      NewCaddyClient(caddy.admin).AdaptCaddyfile(text);
  if (!adapted.ok()) {
    std::fprintf(stderr, "adapt: %s\n", adapted.error().c_str());
    std::exit(1);
  }
  const json::Array& routes =
      (*adapted)["result"]["apps"]["http"]["servers"]["srv0"]["routes"]
          .asArray();
  std::string block, others;
  for (const json::Value& r : routes) {
    std::string one = json::toCompact(r);
    if (one.find("bench-site.example.com") != std::string::npos) {
      block = one;
    } else {
      others += "," + one;
    }
  }
  if (block.empty()) {
    std::fprintf(stderr, "adapt: no route for the site block\n");
    std::exit(1);
  }
  std::string out = "[";
  for (int i = 0; i < sites; ++i) {
    out += replaced(replaced(block, "bench-site", "site" + std::to_string(i)),
                    "10.0.0.1:", "10.0.0." + std::to_string(i % 250) + ":") +
           ",";
  }
  out.pop_back();
  return out + others + "]";
}

struct ToolCase {
  const char* tool = "";
  std::string args;
};

std::vector<ToolCase> toolCases(const std::string& target) {
  auto d = [&](const std::string& domain, const std::string& more) {
    return "{\"domain\":\"" + domain + "\"" + more + "}";
  };
  return {
      {"list_sites", "{}"},
      {"caddy_status", "{}"},
      {"get_site", d(target, "")},
      {"add_site", d("new-site.example.com", ",\"upstream\":\"10.1.1.1:80\"")},
      {"remove_site", d(target, "")},
      {"update_upstream", d(target, ",\"upstream\":\"10.9.9.9:1000\"")},
      {"add_path_route",
       d(target, ",\"path\":\"/new\",\"upstream\":\"10.2.2.2:80\"")},
      {"remove_path_route", d("paths-site.example.com", ",\"path\":\"/old\"")},
      {"add_request_header",
       d(target, ",\"header\":\"X-Bench\",\"value\":\"1\"")},
      {"add_response_header",
       d(target, ",\"header\":\"X-Bench\",\"value\":\"1\"")},
      {"add_basic_auth",
       d(target, ",\"username\":\"bench\",\"password\":\"a-long-password\"")},
      {"remove_basic_auth", d("auth-site.example.com", "")},
      {"add_file_server", d("static-site.example.com", ",\"root\":\"/srv/s\"")},
      {"update_file_root",
       d("files-site.example.com", ",\"root\":\"/srv/new\"")},
  };
}

// Own work of one call at the fake admin API serving `config`, and Caddy's
// time for its exchanges; prints one row.
struct Row {
  Call own;
  double caddy = -1;  // ms; negative when not measured
  bool writes = false;
  std::string reply;
};

Row measureTool(const Admin& fake, const RealCaddy* caddy,
                const std::string& config, const ToolCase& t, int rounds,
                int caddyRounds) {
  std::string line = toolCall(t.tool, t.args);
  // add_basic_auth logs its password warning on every call.
  int keptStderr = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  close(null);
  Probe p = probe(fake.host(), line);
  Row row;
  row.reply = replyText(p.reply);
  row.writes = std::any_of(p.log.begin(), p.log.end(), isWrite);
  std::string base = "http://" + fake.host();
  row.own = measure(fake.host(), line, rounds,
                    [&](HttpClient& bare) { (void)replay(bare, base, p.log); });
  dup2(keptStderr, 2);
  close(keptStderr);
  if (caddy != nullptr && row.writes)
    row.caddy = caddyMs(*caddy, config, p.log, caddyRounds);
  return row;
}

void printHeader(const char* title) {
  std::printf("\n%s\n%-20s %9s %9s %9s %8s   %s\n", title, "tool", "own ms",
              "least", "Caddy ms", "own/C", "reply");
}

void printRow(const char* tool, const Row& r, double reference) {
  double caddy = r.caddy > 0 ? r.caddy : reference;
  char share[32] = "-";
  if (caddy > 0) {
    double pct = 100.0 * r.own.own() / caddy;
    std::snprintf(share, sizeof share, "%.2f%%%s", pct, pct <= 1.0 ? "" : " !");
  }
  char caddyText[32] = "-";
  if (caddy > 0)
    std::snprintf(caddyText, sizeof caddyText, r.caddy > 0 ? "%.0f" : "(%.0f)",
                  caddy);
  std::printf("%-20s %9.2f %9.2f %9s %8s   %s\n", tool, r.own.own(),
              r.own.bestOwn(), caddyText, share, r.reply.c_str());
}

void runShape(const char* title, const std::string& routes,
              const RealCaddy* caddy, const RealCaddy& ports,
              const std::string& target, int rounds, int caddyRounds) {
  std::string config = configFor(routes, ports);
  if (caddy != nullptr) {
    auto t0 = Clock::now();
    if (!loadInto(*caddy, config)) {
      std::fprintf(stderr, "Caddy did not load the %s configuration\n", title);
      caddy = nullptr;
    } else {
      std::printf("\n(Caddy loaded %.1f MB in %.0f ms)",
                  static_cast<double>(config.size()) / 1e6, msSince(t0));
    }
  }
  Admin fake = startAdmin(config);
  printHeader(title);
  std::vector<ToolCase> cases = toolCases(target);
  std::vector<Row> rows;
  double reference = -1;  // Caddy's time for update_upstream's change
  for (const ToolCase& t : cases) {
    rows.push_back(measureTool(fake, caddy, config, t, rounds, caddyRounds));
    if (std::strcmp(t.tool, "update_upstream") == 0)
      reference = rows.back().caddy;
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    printRow(cases[i].tool, rows[i], reference);
  stopAdmin(fake);
}

// One route holding `names` names.
std::string namesRoutes(int names) {
  std::string hosts;
  for (int i = 0; i < names; ++i)
    hosts += (i > 0 ? ",\"n" : "\"n") + std::to_string(i) + ".example.com\"";
  return "[{\"handle\":[{\"handler\":\"subroute\",\"routes\":[" +
         proxyRoute("10.0.0.1:8080") + "]}],\"match\":[{\"host\":[" + hosts +
         "]}],\"terminal\":true}]";
}

// The child of the names case: one tool, its own figure and peak RSS on
// one line. Limits are set by the parent.
int namesMode(int names, const std::string& tool) {
  RealCaddy ports;
  ports.admin = "127.0.0.1:9";
  ports.httpPort = 80;
  ports.httpsPort = 443;
  std::string config = configFor(namesRoutes(names), ports);
  Admin fake = startAdmin(config);
  std::string target = "n" + std::to_string(names - 1) + ".example.com";
  for (const ToolCase& t : toolCases(target)) {
    if (tool != t.tool)
      continue;
    Row r = measureTool(fake, nullptr, config, t, 1, 0);
    std::printf("%.2f %.2f %ld %zu %s\n", r.own.own(), r.own.bestOwn(),
                peakRssKiB(), config.size(), r.reply.c_str());
  }
  stopAdmin(fake);
  return 0;
}

void runNames(const char* self, int names, const RealCaddy* caddy) {
  std::printf(
      "\none route with %d names (each tool in a child limited to "
      "4 GiB and 120 s; one call timed)\n%-20s %9s %9s %10s %8s   %s\n",
      names, "tool", "own ms", "least", "peak MiB", "config", "reply");
  double caddyTime = -1;
  if (caddy != nullptr) {
    std::string config = configFor(namesRoutes(names), *caddy);
    if (loadInto(*caddy, config)) {
      // The change update_upstream makes: the same route, another dial.
      std::vector<Exchange> log = {
          {"GET", "/config/", "", false, "", false},
          {"PATCH", "/config/apps/http/servers/srv0/routes",
           replaced(namesRoutes(names), "10.0.0.1:8080", "10.9.9.9:1"), true,
           "application/json", true}};
      caddyTime = caddyMs(*caddy, config, log, 1);
    }
  }
  for (const char* tool :
       {"list_sites", "caddy_status", "get_site", "update_upstream",
        "remove_site", "add_response_header"}) {
    int out[2];
    if (pipe(out) != 0)
      return;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      rlimit mem{std::size_t{4} << 30, std::size_t{4} << 30};
      setrlimit(RLIMIT_AS, &mem);
      alarm(120);
      std::string n = std::to_string(names);
      execl(self, self, "--names", n.c_str(), tool, nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string got;
    char buf[4096];
    ssize_t k;
    while ((k = read(out[0], buf, sizeof buf)) > 0)
      got.append(buf, static_cast<std::size_t>(k));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double own = 0, least = 0;
    long rss = 0;
    std::size_t size = 0;
    int used = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(got.c_str(), "%lf %lf %ld %zu %n", &own, &least, &rss,
                    &size, &used) >= 4) {
      std::printf("%-20s %9.2f %9.2f %10.0f %6.2fMB   %s", tool, own, least,
                  static_cast<double>(rss) / 1024.0,
                  static_cast<double>(size) / 1e6, got.c_str() + used);
    } else {
      std::printf("%-20s did not finish (%s)\n", tool,
                  WIFSIGNALED(status) ? strsignal(WTERMSIG(status))
                                      : "out of memory or failed");
    }
    std::fflush(stdout);
  }
  if (caddyTime > 0)
    std::printf("Caddy's own time for update_upstream's change: %.0f ms\n",
                caddyTime);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::strcmp(argv[1], "--names") == 0)
    return namesMode(std::atoi(argv[2]), argv[3]);
  std::string bin = argc > 1 ? argv[1] : "caddy";
  int sites = argc > 2 ? std::atoi(argv[2]) : 10000;
  int caddyRounds = argc > 3 ? std::atoi(argv[3]) : 2;
  int names = argc > 4 ? std::atoi(argv[4]) : 100000;
  RealCaddy caddy = startCaddy(bin);
  const RealCaddy* real = caddy.pid > 0 ? &caddy : nullptr;
  if (real == nullptr)
    std::fprintf(stderr, "no Caddy answered (%s): its times are left out\n",
                 bin.c_str());
  std::printf(
      "Own work per call (ms, median of 5; least in its column) against the "
      "fake admin API, beside the real Caddy's time for the same change "
      "(median of %d; in brackets: update_upstream's, for tools that write "
      "nothing). Goal: own <= 1 %% of Caddy's; \"!\" marks a miss.\n",
      caddyRounds);
  {
    // bcrypt at cost 10 is most of add_basic_auth's work at any size.
    Admin one = startAdmin(configFor(canonicalRoutes(1), caddy));
    ToolCase auth;
    for (const ToolCase& t : toolCases("site0.example.com")) {
      if (std::strcmp(t.tool, "add_basic_auth") == 0)
        auth = t;
    }
    Row r = measureTool(one, nullptr, "", auth, 5, 0);
    std::printf("%s on a 1-site configuration (its bcrypt): %.2f ms\n",
                auth.tool, r.own.own());
    stopAdmin(one);
  }
  std::string target = "site" + std::to_string(sites - 1) + ".example.com";
  runShape(("canonical, " + std::to_string(sites) + " sites").c_str(),
           canonicalRoutes(sites), real, caddy, target, 5, caddyRounds);
  if (real != nullptr) {
    runShape(
        ("Caddyfile-shaped, " + std::to_string(sites) + " site blocks").c_str(),
        caddyfileRoutes(caddy, sites), real, caddy, target, 5, caddyRounds);
  }
  runNames(argv[0], names, real);
  stopCaddy(caddy);
  return 0;
}
