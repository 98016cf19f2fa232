#ifndef ROUTELARK_BENCH_BENCH_SUPPORT_H_
#define ROUTELARK_BENCH_BENCH_SUPPORT_H_

// The pieces of a benchmark of tool calls: a fake admin API in a child
// process that answers every part of its configuration a tool reads, the
// timing of whole calls beside a floor of bare admin exchanges, a real Caddy
// on loopback ports, and the process's memory figures.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <sys/types.h>

#include "client.h"
#include "json.h"
#include "server.h"

namespace routelark::bench {

using Clock = std::chrono::steady_clock;

/// A child process serving an admin API on a loopback port.
struct Admin {
  pid_t pid = -1;
  int port = 0;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

/// The fake admin API: keep-alive HTTP/1.1; GET /config/<path> answers that
/// part of `config` (null where it has none) with an ETag, PATCH/PUT/POST
/// read their body and answer 200 without changing anything.
Admin startAdmin(const std::string& config);
void stopAdmin(const Admin& a);

/// Counts the reply bytes and drops them.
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

double msSince(Clock::time_point t0);
double median(std::vector<double> v);
/// A tools/call request line.
std::string toolCall(const std::string& name, const std::string& args);

struct Call {
  double callMs;   // median of the whole calls
  double floorMs;  // median of the bare exchanges
  std::size_t replyBytes;
  double bestCallMs, bestFloorMs;  // the least of each
  double own() const { return std::max(0.0, callMs - floorMs); }
  // On a shared machine the least times are the ones others disturbed least.
  double bestOwn() const { return std::max(0.0, bestCallMs - bestFloorMs); }
};

/// Runs `msg` through `server` `rounds` times (after one warm-up),
/// interleaved with floor(bare).
template <class Floor>
Call measureOn(MCPServer& server, const Sink& sink, const json::Value& msg,
               int rounds, Floor floor) {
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

/// The same through a server of its own on the admin API at `host`.
template <class Floor>
Call measure(const std::string& host, const std::string& line, int rounds,
             Floor floor) {
  Sink sink;
  std::ostream out(&sink);
  MCPServer server(NewCaddyClient(host), out);
  return measureOn(server, sink, json::parse(line).value(), rounds, floor);
}

/// The peak resident set of this process, in KiB.
long peakRssKiB();

/// A real Caddy on loopback: its admin API at `admin`, scratch HOME and XDG
/// folders, started by startCaddy and stopped (and its folder removed) by
/// stopCaddy.
struct RealCaddy {
  pid_t pid = -1;
  std::string admin;  // 127.0.0.1:A
  std::string scratch;
  int httpPort = 0;  // free loopback ports for its servers
  int httpsPort = 0;
};

/// A free loopback port.
int freePort();
/// Starts `binary` with only its admin API; pid -1 when it does not answer.
RealCaddy startCaddy(const std::string& binary);
void stopCaddy(RealCaddy& caddy);

}  // namespace routelark::bench

#endif  // ROUTELARK_BENCH_BENCH_SUPPORT_H_
