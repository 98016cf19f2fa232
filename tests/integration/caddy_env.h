#ifndef ROUTELARK_TESTS_CADDY_ENV_H_
#define ROUTELARK_TESTS_CADDY_ENV_H_

// One real Caddy for the whole test binary, on free loopback ports with a
// scratch HOME, started once and stopped by its PID. Every test loads its own
// configuration first.

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "client.h"
#include "json.h"
#include "server.h"

namespace routelark::testing {

class CaddyEnv : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  /// Starts Caddy again if a test stopped it.
  void ensureRunning();
  /// True while the Caddy process has not exited.
  bool alive();
  /// Replaces the whole configuration: srv0 on the HTTP port with `routes`
  /// (a JSON array text), plus the admin listener.
  void loadRoutes(const std::string& routes);
  /// Replaces the whole configuration with `config` (admin is added).
  void load(json::Value config);
  /// Replaces the whole configuration with `sites`, a Caddyfile that Caddy
  /// adapts (POST /load as text/caddyfile), after global options that keep
  /// the admin API where it is and serve plain HTTP on loopback only.
  void loadCaddyfile(const std::string& sites);
  /// The current configuration as read straight from Caddy.
  json::Value config();
  /// The root certificate of Caddy's local CA, once Caddy has made it.
  std::string caRoot() const;

  std::string adminHost;  // 127.0.0.1:A, or unix/<scratch>/admin.sock
  int httpPort = 0;
  int httpsPort = 0;  // where a Caddyfile's sites without a port go
  std::string scratch;
  pid_t pid = -1;

 private:
  void start();
};

extern CaddyEnv* caddy;

/// The Caddy binary the tests run: $CADDY_BIN, else caddy from PATH.
std::string caddyBinary();

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::string body;
  std::map<std::string, std::string> headers;
};

/// One GET of `path` on 127.0.0.1:`port` as the site `host`: in plain HTTP
/// with that Host header, or, given `caFile`, over TLS with SNI `host` and
/// that CA alone trusted, the name checked. No proxy.
HttpAnswer fetch(const std::string& host, int port, const std::string& path,
                 const std::map<std::string, std::string>& headers = {},
                 const std::string& caFile = "");

/// GET http://127.0.0.1:H<path> with Host `host` through Caddy.
HttpAnswer get(const std::string& host, const std::string& path,
               const std::map<std::string, std::string>& headers = {});

/// `in` in base64 with padding.
std::string base64(const std::string& in);
/// The Authorization value of HTTP basic authentication.
std::string basic(const std::string& user, const std::string& password);

struct ToolReply {
  bool isError = false;
  std::string text;  // the text result, or the error message
  int code = 0;
};

/// An in-process routelark talking to the test Caddy.
class Session {
 public:
  explicit Session(const std::string& adminHost,
                   std::chrono::milliseconds timeout = kAdminTimeout);
  explicit Session(CaddyClient client);
  ToolReply callWith(const std::string& tool, const json::Value& args);
  ToolReply call(const std::string& tool, const std::string& argsJson = "{}");

 private:
  std::ostringstream out_;
  MCPServer server_;
};

/// Calls every tool of the table through `s` on the site `domain` and a file
/// site served from `dir`, expecting each text result; the last, stop_caddy,
/// stops the test Caddy, which is then started again. `how` names the road
/// in the failure message.
void expectEveryToolWorks(Session& s, const std::string& domain,
                          const std::string& dir, const std::string& how);

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_CADDY_ENV_H_
