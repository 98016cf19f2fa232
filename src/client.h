#ifndef ROUTELARK_CLIENT_H_
#define ROUTELARK_CLIENT_H_

// CaddyClient: the only link to the managed Caddy. Each operation makes one
// exchange with the admin REST API (bounded by an overall time limit) and
// gives its result or one error text; nothing is cached or retried. Every
// configuration read carries Caddy's ETag so write-backs can refuse to
// overwrite a change made by another client in between.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "result.h"

namespace routelark {

inline constexpr std::chrono::milliseconds kAdminTimeout{30000};
/// The largest admin answer body read; a longer one ends the exchange.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{512} << 20;
/// How the local machine's loopback host is spelled everywhere.
inline constexpr std::string_view kLoopbackHost = "localhost";
inline constexpr std::string_view kDefaultAdminEndpoint = "localhost:2019";

/// One HTTP answer, read whole.
struct Response {
  long status = 0;
  std::string body;
  std::string etag;  // from a header or a trailer; empty when none came
};

/// A configuration value as read, with the ETag that guards it.
struct Snapshot {
  json::Value value;  // null when Caddy answered null (absent)
  std::string etag;
};

/// One site: a match entry with a non-empty host list, and its route.
struct SiteRecord {
  std::string domain;  // one name of the site route
  std::string server;  // name of the server entry holding the route
  json::Value route;
  // Filled by GetSite only.
  json::Array handlers;
  std::vector<std::string> upstreams;
  bool hasAuth = false;
};

/// The HTTP client: one reused libcurl handle with an overall time limit.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout,
                      std::size_t maxAnswerBytes = kMaxAnswerBytes);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  /// The overall limit of one exchange.
  std::chrono::milliseconds timeout() const;
  /// The cap on an answer body.
  std::size_t maxAnswerBytes() const;
  /// Sends every exchange over the unix socket at `path` (empty: TCP).
  void setUnixSocket(std::string path);
  /// One exchange. `body` null sends no body and no Content-Type. An answer
  /// body over the cap, or one that cannot be held in memory, is an error.
  Result<Response> exchange(std::string_view method, const std::string& url,
                            const std::string* body,
                            std::string_view contentType,
                            std::string_view ifMatch);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

class CaddyClient {
 public:
  /// A client of the admin API at `baseURL`; nothing is sent until called.
  CaddyClient(std::string baseURL, std::chrono::milliseconds timeout);

  std::string baseURL;  // "http://" + host:port (a socket's: localhost), no
                        // trailing slash
  HttpClient client;

  // Error texts: "API error %d: %s" is Caddy's refusal (status and body as
  // sent); a transport failure comes as "<METHOD> <url>: <reason>"; an
  // answer that does not decode gives the JSON reader's error. Each passes
  // up unchanged.

  // client ------------------------------------------------------------------
  /// One exchange with baseURL + path; transport errors come back unchanged.
  Result<Response> doRequest(std::string_view method, std::string_view path,
                             const std::string* body,
                             std::string_view contentType = "application/json",
                             std::string_view ifMatch = {});
  /// GET /config/: the tree read as an object (null when absent) and its
  /// ETag. "API error %d: %s" on any status but 200; decoding errors as is.
  Result<Snapshot> GetConfig();
  /// GET /config/ as sent: the body of a 200 answer, unread; errors as
  /// GetConfig's.
  Result<std::string> GetConfigText();
  /// GET /config/<path>: any value; status 400 or null give an absent value.
  /// "API error %d: %s" on any other status but 200.
  Result<Snapshot> GetConfigAtPath(std::string_view path);
  /// Leaves `value` at /config/<path>, replacing or creating it (PATCH, then
  /// PUT when the member is missing). With `ifMatch` the write is refused
  /// (412) when the guarded part changed. "API error %d: %s" on refusal.
  Status SetConfig(std::string_view path, const json::Value& value,
                   std::string_view ifMatch = {});
  /// Creates `value` at /config/<path> with one PUT, which Caddy refuses
  /// when the member exists. With `overNull`, a member that a guarded read
  /// showed holding JSON null is replaced under the same `ifMatch`.
  /// "API error %d: %s" on refusal.
  Status CreateConfig(std::string_view path, const json::Value& value,
                      std::string_view ifMatch, bool overNull);
  /// POST /adapt as text/caddyfile: the answer object (null when absent), or
  /// "adapt error %d: %s".
  Result<json::Value> AdaptCaddyfile(const std::string& caddyfile);
  /// Validates without applying: POST /validate, or `caddy validate` when
  /// Caddy has no such endpoint. "validation failed: %s" on a refusal;
  /// "validation is not possible: %s" when the command cannot run.
  Status ValidateConfig(const json::Value& config);
  /// POST /stop: success on 200, else "API error %d: %s".
  Status Stop();

  /// Every site record of the current configuration (the site model's).
  Result<std::vector<SiteRecord>> ListSites();
};

/// "API error %d: %s" with the answer's status and body: how a refused
/// exchange reads.
std::string apiError(const Response& r);
/// Whether `r` refuses a PUT to `url` (a /config/ path) because the member
/// exists: 409 from newer Caddy, a 500 naming that path from 2.6.
bool keyExists(const Response& r, std::string_view url);

/// A client for host:port (empty: the default endpoint), or for the unix
/// socket named unix/<path>, as Caddy writes it.
CaddyClient NewCaddyClient(const std::string& host,
                           std::chrono::milliseconds timeout = kAdminTimeout);

/// Runs `caddy validate` on `config` (absent: {}); used when the admin API
/// has no /validate endpoint. The command runs in its own process group with
/// only its standard descriptors and a private HOME, XDG_DATA_HOME,
/// XDG_CONFIG_HOME and TMPDIR in a folder under TMPDIR; the group is killed
/// and the folder removed when it ends, at `timeout`, or when SIGTERM, SIGINT
/// or SIGHUP arrives, which then takes its usual effect. Exposed for tests.
Status validateWithCaddyCommand(const json::Value& config,
                                std::chrono::milliseconds timeout);

}  // namespace routelark

#endif  // ROUTELARK_CLIENT_H_
