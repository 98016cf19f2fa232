#include "startup_probe.h"

#include <chrono>

#include <unistd.h>

#include "client.h"
#include "format.h"

namespace routelark {

namespace {

// Long enough for a busy Caddy, short of a tool call's own limit.
constexpr std::chrono::milliseconds kProbeTimeout{10000};

}  // namespace

StartupProbe::StartupProbe(const char* host)
    : host_(host != nullptr ? host : "") {}

StartupProbe::~StartupProbe() {
  // A look still waiting at the end of the session is of no use any more.
  if (thread_.joinable() && done())
    thread_.join();
  else if (thread_.joinable())
    thread_.detach();
}

void StartupProbe::start() {
  if (thread_.joinable())
    return;
  done_->store(false);
  thread_ = std::thread([host = host_, done = done_] {
    CaddyClient client = NewCaddyClient(host, kProbeTimeout);
    // A small member, so the look costs Caddy nothing; any HTTP answer, a
    // refusal too, shows the API is there.
    Result<Response> r = client.doRequest("GET", "/config/admin", nullptr);
    if (!r.ok()) {
      std::string line = unansweredLine(host, r.error());
      // One write, so the line never mixes with another.
      ssize_t ignored = write(2, line.data(), line.size());
      (void)ignored;
    }
    done->store(true);
  });
}

std::string unansweredLine(const std::string& host, const std::string& why) {
  return formatText(
      "routelark: Caddy's admin API at %s does not answer: %s; every tool "
      "will fail until it does\n",
      host.empty() ? std::string("localhost:2019") : host, why);
}

}  // namespace routelark
