#ifndef ROUTELARK_TESTS_DIFFERENTIAL_H_
#define ROUTELARK_TESTS_DIFFERENTIAL_H_

// Routelark's site model against Caddy itself. A scenario is a
// configuration whose every responder is a static_response with a body of
// its own and whose every guard marks the answer with a response header of
// its own, so that traffic tells which handlers ran. Matchers the model
// cannot evaluate are each tied to one knob of the request (a header or a
// query parameter), so that trying every setting of the knobs shows whether
// the outcome really depends on them. Scenarios come from a seed or from a
// real Caddyfile.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json.h"

namespace routelark::testing::diff {

/// A request knob: header "X-K<n>: on", or query "k<n>=on".
struct Knob {
  bool query = false;
  std::string name;
};

struct Ports {
  int http = 0, https = 0;
};

struct Scenario {
  std::string label;  // "seed 7", a fixture's file name
  json::Value apps;   // the configuration's "apps" (the harness adds admin)
  std::vector<std::string> names;  // hosts to send
  std::vector<std::string> paths;  // paths to send
  std::vector<Knob> knobs;
  bool authentication = false;  // requests go with credentials too
};

/// The configuration of `seed`, on both ports: host lists, wildcards, path
/// patterns with globs, not, groups, terminal and non-terminal routes,
/// nested subroutes, guards, rewrites, responders and matchers the model
/// cannot evaluate. `remoteIpMatches` turns every remote_ip matcher's range
/// towards the test's own address or away from it; nothing else depends on
/// it. `usesRemoteIp` tells whether there is any. With `upstreams`, some
/// responders are proxies instead, each to an upstream of its own, taken
/// from the back of the list.
Scenario generate(std::uint32_t seed, bool remoteIpMatches, const Ports& ports,
                  bool* usesRemoteIp,
                  const std::vector<std::string>& upstreams = {});

/// A configuration adapted from a Caddyfile made judgeable: every responder
/// becomes a static_response of its own, every headers handler a guard of
/// its own, every matcher but host, path, method and not a knob. A
/// reverse_proxy that lets the request go on (handle_response) stays, sent
/// to `gateway`, which must answer 200.
Scenario judgeable(const std::string& label, json::Value adapted,
                   const std::string& gateway);

/// The model against Caddy on the scenarios of one family (the same
/// configuration with remote_ip turned both ways, or one alone): each is
/// loaded, every name, path, server entry, setting of the knobs and, where
/// an authentication handler is, request with and without credentials is
/// sent, and every disagreement comes back as one line. The model may say
/// it cannot tell only where some setting of the knobs changes Caddy's
/// answer.
std::vector<std::string> judge(const std::vector<Scenario>& family);

/// What a client sees: status, body and the marks of guards and added
/// headers, sorted.
struct Outcome {
  int status = 0;
  std::string body;
  std::vector<std::string> guards;
  bool operator==(const Outcome&) const = default;
  std::string text() const;
};

/// GET `target` with Host `host` on 127.0.0.1:`port`.
Outcome observe(int port, const std::string& host, const std::string& target,
                const std::map<std::string, std::string>& headers = {});

/// Drops the kept-alive connections of observe: after an edit, a request
/// must not go to the server Caddy replaced.
void freshConnections();

/// Loads `apps` with the admin listener and waits until every server entry
/// serves it.
void loadAndWait(json::Value apps);

/// Paths to send for the patterns: each with its stars filled in several
/// ways, its prefix alone, and "/".
std::vector<std::string> pathsFor(const std::vector<std::string>& patterns);

/// The text of the file at `path`.
std::string readFile(const std::string& path);
/// Replaces every `from` in `s` with `to`.
void replaceAll(std::string& s, const std::string& from, const std::string& to);

/// A fixture's configuration as the running Caddy makes it: a Caddyfile is
/// adapted after global options that keep the admin API where it is and
/// every listener on loopback on `ports`, and its server entries then serve
/// plain HTTP (routing is the same under TLS); JSON is taken as it is.
Result<json::Value> fixtureConfig(std::string text, bool caddyfile,
                                  const Ports& ports);

}  // namespace routelark::testing::diff

#endif  // ROUTELARK_TESTS_DIFFERENTIAL_H_
