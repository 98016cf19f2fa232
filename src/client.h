#ifndef ROUTELARK_CLIENT_H_
#define ROUTELARK_CLIENT_H_

// CaddyClient: the only link to the managed Caddy. Each operation makes the
// admin REST API exchanges it needs, each bounded by an overall time limit:
// a read or a plain call makes one, SetConfig two when the member does not
// exist yet (PATCH, then PUT), CreateConfig two when it replaces a null
// member (PUT, then PATCH), and a tool's edit reads before it writes. Each
// gives its result or one error text; nothing is cached. A GET that the
// admin API closed without a byte of answer is sent once more, on a new
// connection (it changed nothing); a write is never sent again, and goes on
// a connection of its own so that libcurl cannot resend it either. Every
// configuration read carries Caddy's ETag so write-backs can refuse to
// overwrite a change made by another client in between. The exchanges go
// through one seam, AdminTransport: HttpClient (libcurl) in the program, an
// in-memory admin API in tests.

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
  // Filled by getSite (routes_handler) only.
  json::Array handlers;
  std::vector<std::string> upstreams;
  bool hasAuth = false;
};

/// One request for one whole answer: the seam between CaddyClient and the
/// wire.
class AdminTransport {
 public:
  virtual ~AdminTransport() = default;
  /// One exchange. `body` null sends no body and no Content-Type. An answer
  /// body over the cap, or one that cannot be held in memory, is an error.
  virtual Result<Response> exchange(std::string_view method,
                                    const std::string& url,
                                    const std::string* body,
                                    std::string_view contentType,
                                    std::string_view ifMatch) = 0;
};

/// The TLS files of an https:// admin endpoint, as paths to PEM files; empty
/// when not set.
struct TlsFiles {
  std::string clientCert;  // CADDY_CLIENT_CERT
  std::string clientKey;   // CADDY_CLIENT_KEY
  std::string caCert;      // CADDY_CA_CERT: trusted in place of the system's
};

/// The HTTP client: one reused libcurl handle with an overall time limit;
/// reads reuse its connection, each write opens its own.
class HttpClient final : public AdminTransport {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout,
                      std::size_t maxAnswerBytes = kMaxAnswerBytes);
  ~HttpClient() override;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  /// Sends every exchange over the unix socket at `path` (empty: TCP).
  void setUnixSocket(std::string path);
  /// Speaks only https, verifying the server's certificate (against
  /// `files.caCert` when set), and presents the client certificate when set.
  void setTls(TlsFiles files);
  Result<Response> exchange(std::string_view method, const std::string& url,
                            const std::string* body,
                            std::string_view contentType,
                            std::string_view ifMatch) override;

  // Extra methods (for testing) -----------------------------------------------
  /// The cap on an answer body.
  std::size_t maxAnswerBytes() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

class CaddyClient {
 public:
  /// A client of the admin API at `baseURL` over HTTP; nothing is sent
  /// until called.
  CaddyClient(std::string baseURL, std::chrono::milliseconds timeout);
  /// The same over `transport`.
  CaddyClient(std::string baseURL, std::unique_ptr<AdminTransport> transport,
              std::chrono::milliseconds timeout);

  std::string baseURL;  // "http://" or "https://" + host:port (a socket's:
                        // http://localhost), no trailing slash
  std::unique_ptr<AdminTransport> transport;
  std::chrono::milliseconds timeout;  // of one exchange, and of a validation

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
};

/// "API error %d: %s" with the answer's status and body: how a refused
/// exchange reads.
std::string apiError(const Response& r);
/// Whether `r` refuses a PUT to `url` (a /config/ path) because the member
/// exists: 409 from newer Caddy, a 500 naming that path from 2.6.
bool keyExists(const Response& r, std::string_view url);
/// `path` with its %XX escapes decoded, as Caddy names a path in its
/// errors and ETags; a % not followed by two hex digits stays as it is.
std::string decodedPath(std::string_view path);

/// A client for CADDY_HOST's value `host`: host:port (empty: the default
/// endpoint; http://host:port is the same), https://host:port for Caddy's
/// remote admin with the TLS files of `tls`, or the unix socket unix/<path>
/// (a "|MODE" suffix, for Caddy, dropped), as Caddy writes it. A value that
/// holds user information ("@") gives a client whose every call is the error
/// kUserInfoRefused, with nothing sent.
CaddyClient NewCaddyClient(const std::string& host, const TlsFiles& tls,
                           std::chrono::milliseconds timeout = kAdminTimeout);
/// The same with the TLS files named by CADDY_CLIENT_CERT, CADDY_CLIENT_KEY
/// and CADDY_CA_CERT.
CaddyClient NewCaddyClient(const std::string& host,
                           std::chrono::milliseconds timeout = kAdminTimeout);
/// The TLS files named by the environment.
TlsFiles tlsFilesFromEnvironment();
/// `s` without the white space around it (blanks, tabs, line ends).
std::string_view trimmedSpace(std::string_view s);
/// The environment variable `name` as a user means it: the white space
/// around it, a final line feed of a value pasted from a file included,
/// dropped; nullopt when unset.
std::optional<std::string> environmentValue(const char* name);

inline constexpr std::string_view kUserInfoRefused =
    "CADDY_HOST must not hold a user name or password (\"@\"): Caddy's admin "
    "API takes none; use host:port, https://host:port with CADDY_CLIENT_CERT "
    "and CADDY_CLIENT_KEY, or unix//path";

}  // namespace routelark

#endif  // ROUTELARK_CLIENT_H_
