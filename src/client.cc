#include "client.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <curl/curl.h>

#include "caddy_validate.h"
#include "format.h"

namespace routelark {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  CURL* curl;
  std::string* body;
  std::size_t max;
  bool tooLarge = false;
  bool outOfMemory = false;
};

// A short count ends the transfer (CURLE_WRITE_ERROR). An exception must
// never cross libcurl's C frames.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t len = size * n;
  if (len > sink->max - sink->body->size()) {
    sink->tooLarge = true;
    return 0;
  }
  try {
    if (sink->body->empty()) {
      // One allocation of the announced size instead of repeated doubling.
      curl_off_t length = -1;
      curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                        &length);
      if (length > 0 && static_cast<std::size_t>(length) <= sink->max)
        sink->body->reserve(static_cast<std::size_t>(length));
    }
    sink->body->append(data, len);
  } catch (const std::bad_alloc&) {
    sink->outOfMemory = true;
    return 0;
  }
  return len;
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0)
    return formatText("%d MiB", static_cast<long long>(bytes / kMiB));
  return formatText("%d bytes", static_cast<long long>(bytes));
}

// Caddy 2.6 sends the ETag as a trailer after the chunked body, newer ones as
// a header; libcurl hands both to this callback.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "etag:";
  if (line.size() > kName.size() &&
      strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    while (!line.empty() &&
           (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    *static_cast<std::string*>(user) = std::string(line);
  }
  return size * n;
}

// The host part of "http://host:port/..." in lower case.
std::string hostOf(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end;
  if (start < url.size() && url[start] == '[') {
    end = url.find(']', start);
    end = end == std::string::npos ? url.size() : end + 1;
  } else {
    end = url.find_first_of(":/", start);
    if (end == std::string::npos)
      end = url.size();
  }
  std::string host = url.substr(start, end - start);
  for (char& c : host)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" ||
         host.ends_with(".localhost");
}

// Caddy's path as it names it in errors: percent-escapes decoded.
std::string decodedPath(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    int hi = -1, lo = -1;
    if (path[i] == '%' && i + 2 < path.size()) {
      hi = hex(path[i + 1]);
      lo = hex(path[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// The refusal of a PATCH because `url` (a /config/ path) does not exist yet:
// 404 from newer Caddy; from 2.6 a 500 naming this very path, "[/config/…]
// key does not exist: …", or a parent level of it, "invalid traversal path
// at: config/…". Any other refusal must reach the caller as it came.
// Caddy 2.6's 500 error text, or "" when the answer is no such refusal.
std::string refusalText(const Response& r) {
  if (r.status != 500)
    return {};
  Result<json::Value> body = json::parseFirstObject(r.body);
  if (!body.ok())
    return {};
  return (*body)["error"].asString();
}

// Whether `error` is "[/config/…] <what>" naming `url`, decoded as Caddy
// names it.
bool namesPath(const std::string& error, std::string_view url,
               std::string_view what) {
  std::string named = "[" + decodedPath(url) + "] " + std::string(what);
  return error.rfind(named, 0) == 0;
}

bool keyMissing(const Response& r, std::string_view url) {
  if (r.status == 404)
    return true;
  std::string error = refusalText(r);
  if (error.empty())
    return false;
  std::string path = decodedPath(url);
  if (namesPath(error, url, "key does not exist"))
    return true;
  constexpr std::string_view kTraversal = "invalid traversal path at: ";
  if (error.rfind(kTraversal, 0) != 0)
    return false;
  std::string_view level = std::string_view(error).substr(kTraversal.size());
  std::string_view whole = std::string_view(path).substr(1);
  return !level.empty() && whole.starts_with(level) &&
         (whole.size() == level.size() || whole[level.size()] == '/');
}

// What an exchange error names: the URL, or over a socket the path and the
// socket (the URL's host is only a placeholder there).
std::string exchangeLabel(const std::string& method, const std::string& url,
                          const std::string& socketPath) {
  if (socketPath.empty())
    return method + " " + url + ": ";
  std::size_t scheme = url.find("://");
  std::size_t pathStart =
      url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return method + " " +
         (pathStart == std::string::npos ? std::string("/")
                                         : url.substr(pathStart)) +
         " via unix/" + socketPath + ": ";
}

// libcurl's own text names port 80 of the URL's placeholder host; name the
// socket instead, and what the connect() error means for it.
std::string socketError(CURL* c, CURLcode rc, const std::string& method,
                        const std::string& url, const std::string& socketPath,
                        const char* errbuf) {
  std::string msg = exchangeLabel(method, url, socketPath);
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  if (rc != CURLE_COULDNT_CONNECT || osErrno == 0)
    return msg + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  msg += "cannot connect to the socket: ";
  msg += std::strerror(static_cast<int>(osErrno));
  switch (osErrno) {
    case ENOENT:
      msg += " (is Caddy's admin API listening on this socket?)";
      break;
    case EACCES:
    case EPERM:
      msg += " (the socket's file mode does not let this user in)";
      break;
    case ECONNREFUSED:
      msg += " (nothing listens on it)";
      break;
    default:
      break;
  }
  return msg;
}

// A read's answer when it is a 200; "API error %d: %s" on any other status.
Result<Response> successful(Result<Response> r) {
  if (r.ok() && r->status != 200)
    return Error{apiError(*r)};
  return r;
}

// A configuration read: its value as `parse` reads the body, with the ETag.
template <class Parse>
Result<Snapshot> snapshotOf(Result<Response> answer, Parse parse) {
  Result<Response> r = successful(std::move(answer));
  if (!r.ok())
    return r.takeError();
  Result<json::Value> v = parse(std::move(r->body));
  if (!v.ok())
    return v.takeError();
  return Snapshot{std::move(*v), std::move(r->etag)};
}

}  // namespace

struct HttpClient::Handle {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::chrono::milliseconds timeout;
  std::size_t maxAnswerBytes;
  std::string unixSocket;  // empty: TCP to the URL's host
};

HttpClient::HttpClient(std::chrono::milliseconds timeout,
                       std::size_t maxAnswerBytes)
    : handle_(std::make_unique<Handle>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_->curl.reset(curl_easy_init());
  handle_->timeout = timeout;
  handle_->maxAnswerBytes = maxAnswerBytes;
}

std::size_t HttpClient::maxAnswerBytes() const {
  return handle_->maxAnswerBytes;
}

HttpClient::~HttpClient() = default;
std::chrono::milliseconds HttpClient::timeout() const {
  return handle_->timeout;
}
void HttpClient::setUnixSocket(std::string path) {
  handle_->unixSocket = std::move(path);
}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<Response> HttpClient::exchange(std::string_view method,
                                      const std::string& url,
                                      const std::string* body,
                                      std::string_view contentType,
                                      std::string_view ifMatch) {
  CURL* c = handle_->curl.get();
  if (c == nullptr)
    return Error{"HTTP client could not be initialised"};
  // Reset keeps the connection cache, so the admin connection is reused.
  curl_easy_reset(c);
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string methodText(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(handle_->timeout.count()));
  BodySink sink{c, &resp.body, handle_->maxAnswerBytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Refuses a declared length over the cap before any of the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(handle_->maxAnswerBytes));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.etag);
  const std::string& socketPath = handle_->unixSocket;
  if (!socketPath.empty())
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  // A proxy from the environment must never see the loopback admin API.
  if (!socketPath.empty() || isLoopback(hostOf(url)))
    curl_easy_setopt(c, CURLOPT_PROXY, "");

  curl_slist* raw = nullptr;
  // Over a socket Caddy refuses every Host name (403 "host not allowed") and
  // a request without Host (400), but takes an empty one; "Host;" makes
  // libcurl send it empty ("Host:" would drop the header).
  if (!socketPath.empty())
    raw = curl_slist_append(raw, "Host;");
  // libcurl would add "Expect: 100-continue" to large bodies; nothing needs it.
  raw = curl_slist_append(raw, "Expect:");
  // Content-Type only with a body; an empty value also stops libcurl adding
  // its form type to a bodiless POST.
  std::string ct = body != nullptr ? "Content-Type: " + std::string(contentType)
                                   : "Content-Type:";
  if (method != "GET")
    raw = curl_slist_append(raw, ct.c_str());
  std::string im;
  if (!ifMatch.empty()) {
    im = "If-Match: " + std::string(ifMatch);
    raw = curl_slist_append(raw, im.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                     body != nullptr ? body->data() : "");
    curl_easy_setopt(
        c, CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string msg = exchangeLabel(methodText, url, socketPath);
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      msg += "the answer is larger than " + sizeText(handle_->maxAnswerBytes);
    } else if (sink.outOfMemory) {
      msg += "out of memory reading the answer";
    } else if (!socketPath.empty()) {
      return Error{socketError(c, rc, methodText, url, socketPath, errbuf)};
    } else {
      msg += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    }
    return Error{msg};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::string apiError(const Response& r) {
  return formatText("API error %d: %s", r.status, r.body);
}

bool keyExists(const Response& r, std::string_view url) {
  return r.status == 409 ||
         namesPath(refusalText(r), url, "key already exists");
}

CaddyClient::CaddyClient(std::string base, std::chrono::milliseconds timeout)
    : baseURL(std::move(base)), client(timeout) {}

CaddyClient NewCaddyClient(const std::string& host,
                           std::chrono::milliseconds timeout) {
  // Caddy's own address syntax for a unix socket: unix//abs/path.sock is
  // /abs/path.sock. The URL's host is only a placeholder then.
  constexpr std::string_view kUnix = "unix/";
  if (host.size() > kUnix.size() && host.starts_with(kUnix)) {
    CaddyClient c("http://" + std::string(kLoopbackHost), timeout);
    c.client.setUnixSocket(host.substr(kUnix.size()));
    return c;
  }
  std::string endpoint =
      host.empty() ? std::string(kDefaultAdminEndpoint) : host;
  return CaddyClient("http://" + endpoint, timeout);
}

Result<Response> CaddyClient::doRequest(std::string_view method,
                                        std::string_view path,
                                        const std::string* body,
                                        std::string_view contentType,
                                        std::string_view ifMatch) {
  return client.exchange(method, baseURL + std::string(path), body, contentType,
                         ifMatch);
}

Result<std::string> CaddyClient::GetConfigText() {
  Result<Response> r = successful(doRequest("GET", "/config/", nullptr));
  if (!r.ok())
    return r.takeError();
  return std::move(r->body);
}

Result<Snapshot> CaddyClient::GetConfig() {
  // The tree reads its containers from the body when first used.
  return snapshotOf(doRequest("GET", "/config/", nullptr),
                    [](std::string&& body) {
                      return json::parseFirstObject(std::move(body));
                    });
}

Result<Snapshot> CaddyClient::GetConfigAtPath(std::string_view path) {
  Result<Response> r =
      doRequest("GET", "/config/" + std::string(path), nullptr);
  // Caddy answers 400 for a path whose parent level does not exist.
  if (r.ok() && r->status == 400)
    return Snapshot{};
  return snapshotOf(std::move(r), [](const std::string& body) {
    return json::parseFirst(body);
  });
}

Status CaddyClient::SetConfig(std::string_view path, const json::Value& value,
                              std::string_view ifMatch) {
  std::string body = json::toCompact(value);
  std::string url = "/config/" + std::string(path);
  // Caddy's PATCH replaces but refuses a missing member; its PUT creates
  // (with missing parent levels) but refuses an existing one.
  Result<Response> r =
      doRequest("PATCH", url, &body, "application/json", ifMatch);
  if (!r.ok())
    return r.takeError();
  if (r->status == 200)
    return okStatus();
  if (!keyMissing(*r, url))
    return Error{apiError(*r)};
  r = doRequest("PUT", url, &body, "application/json", ifMatch);
  if (!r.ok())
    return r.takeError();
  if (r->status != 200)
    return Error{apiError(*r)};
  return okStatus();
}

Result<json::Value> CaddyClient::AdaptCaddyfile(const std::string& caddyfile) {
  // Caddy adapts only what it is told is a Caddyfile.
  Result<Response> r =
      doRequest("POST", "/adapt", &caddyfile, "text/caddyfile");
  if (!r.ok())
    return r.takeError();
  if (r->status != 200) {
    return Error{formatText("adapt error %d: %s", r->status, r->body)};
  }
  Result<json::Value> v = json::parseFirstObject(r->body);
  if (!v.ok())
    return v.takeError();
  return std::move(*v);
}

Status CaddyClient::ValidateConfig(const json::Value& config) {
  std::string body = json::toCompact(config);
  Result<Response> r = doRequest("POST", "/validate", &body);
  if (!r.ok())
    return r.takeError();
  if (r->status == 200)
    return okStatus();
  // No Caddy release has /validate; its own command validates without
  // applying anything.
  if (r->status == 404) {
    return validateWithCaddyCommand(config, client.timeout());
  }
  return Error{formatText("validation failed: %s", r->body)};
}

Status CaddyClient::Stop() {
  // Caddy stops only on POST; a GET is refused and Caddy keeps running.
  Result<Response> r = doRequest("POST", "/stop", nullptr);
  if (!r.ok())
    return r.takeError();
  if (r->status != 200)
    return Error{apiError(*r)};
  return okStatus();
}

}  // namespace routelark
