#include "client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "format.h"

extern char** environ;

namespace routelark {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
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

bool keyMissing(const Response& r) {
  return r.status == 404 ||
         r.body.find("key does not exist") != std::string::npos ||
         r.body.find("invalid traversal path") != std::string::npos;
}

std::string apiError(const Response& r) {
  return formatText("API error %d: %s", r.status, r.body);
}

// libcurl's own text names port 80 of the URL's placeholder host; name the
// socket instead, and what the connect() error means for it.
std::string socketError(CURL* c, CURLcode rc, const std::string& method,
                        const std::string& url, const std::string& socketPath,
                        const char* errbuf) {
  std::size_t scheme = url.find("://");
  std::size_t pathStart =
      url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string msg = method + " " +
                    (pathStart == std::string::npos ? std::string("/")
                                                    : url.substr(pathStart)) +
                    " via unix/" + socketPath + ": ";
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

}  // namespace

struct HttpClient::Handle {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::chrono::milliseconds timeout;
  std::string unixSocket;  // empty: TCP to the URL's host
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : handle_(std::make_unique<Handle>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_->curl.reset(curl_easy_init());
  handle_->timeout = timeout;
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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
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
  if (rc != CURLE_OK && !socketPath.empty())
    return Error{socketError(c, rc, methodText, url, socketPath, errbuf)};
  if (rc != CURLE_OK) {
    std::string msg = methodText + " " + url + ": ";
    msg += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error{msg};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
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

Result<Snapshot> CaddyClient::GetConfig() {
  Result<Response> r = doRequest("GET", "/config/", nullptr);
  if (!r.ok())
    return Error{r.error()};
  if (r->status != 200)
    return Error{apiError(*r)};
  Result<json::Value> v = json::parseFirstObject(r->body);
  if (!v.ok())
    return Error{v.error()};
  return Snapshot{std::move(*v), std::move(r->etag)};
}

Result<Snapshot> CaddyClient::GetConfigAtPath(std::string_view path) {
  Result<Response> r =
      doRequest("GET", "/config/" + std::string(path), nullptr);
  if (!r.ok())
    return Error{r.error()};
  // Caddy answers 400 for a path whose parent level does not exist.
  if (r->status == 400)
    return Snapshot{};
  if (r->status != 200)
    return Error{apiError(*r)};
  Result<json::Value> v = json::parseFirst(r->body);
  if (!v.ok())
    return Error{v.error()};
  return Snapshot{std::move(*v), std::move(r->etag)};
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
    return Error{r.error()};
  if (r->status == 200)
    return okStatus();
  if (!keyMissing(*r))
    return Error{apiError(*r)};
  r = doRequest("PUT", url, &body, "application/json", ifMatch);
  if (!r.ok())
    return Error{r.error()};
  if (r->status != 200)
    return Error{apiError(*r)};
  return okStatus();
}

Result<json::Value> CaddyClient::AdaptCaddyfile(const std::string& caddyfile) {
  // Caddy adapts only what it is told is a Caddyfile.
  Result<Response> r =
      doRequest("POST", "/adapt", &caddyfile, "text/caddyfile");
  if (!r.ok())
    return Error{r.error()};
  if (r->status != 200) {
    return Error{formatText("adapt error %d: %s", r->status, r->body)};
  }
  Result<json::Value> v = json::parseFirstObject(r->body);
  if (!v.ok())
    return Error{v.error()};
  return std::move(*v);
}

Status CaddyClient::ValidateConfig(const json::Value& config) {
  std::string body = json::toCompact(config);
  Result<Response> r = doRequest("POST", "/validate", &body);
  if (!r.ok())
    return Error{r.error()};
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
    return Error{r.error()};
  if (r->status != 200)
    return Error{apiError(*r)};
  return okStatus();
}

// caddy validate -------------------------------------------------------------

namespace {

std::string findOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos)
      end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty())
      dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

// Caddy's reason: the last "Error: " line of its stderr; else the last line
// that is not one of its JSON log lines.
std::string caddyReason(const std::string& err, int status) {
  std::string lastError, lastPlain;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos)
      end = err.size();
    std::string line = err.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.rfind("Error: ", 0) == 0) {
      lastError = line.substr(7);
    } else if (!line.empty() && line[0] != '{') {
      lastPlain = line;
    }
    start = end + 1;
  }
  if (!lastError.empty())
    return lastError;
  if (!lastPlain.empty())
    return lastPlain;
  return formatText("caddy validate exited with status %d", status);
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0)
      close(fd);
  }
};

}  // namespace

Status validateWithCaddyCommand(const json::Value& config,
                                std::chrono::milliseconds timeout) {
  std::string caddy = findOnPath("caddy");
  if (caddy.empty()) {
    return Error{
        "validation is not possible: the admin API has no /validate endpoint "
        "and no caddy command was found on PATH"};
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                        "/routelark-validate-XXXXXX.json";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps creates the file with mode 0600.
  int fd = mkstemps(name.data(), 5);
  if (fd < 0) {
    return Error{std::string("validation is not possible: cannot create a "
                             "temporary file: ") +
                 std::strerror(errno)};
  }
  struct Unlink {
    const char* path;
    ~Unlink() { unlink(path); }
  } unlinkLater{name.data()};
  {
    FdCloser closer{fd};
    // `caddy validate` panics on a file holding null; Caddy itself loads a
    // null configuration as an empty one.
    std::string text = config.isNull() ? "{}" : json::toCompact(config);
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t w = write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        return Error{std::string("validation is not possible: cannot write "
                                 "the temporary file: ") +
                     std::strerror(errno)};
      }
      done += static_cast<std::size_t>(w);
    }
  }

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    return Error{std::string("validation is not possible: ") +
                 std::strerror(errno)};
  }
  FdCloser readEnd{pipefd[0]}, writeEnd{pipefd[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  std::string arg0 = "caddy", arg1 = "validate", arg2 = "--config";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), name.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, caddy.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Error{std::string("validation is not possible: cannot run ") +
                 caddy + ": " + std::strerror(rc)};
  }
  close(writeEnd.fd);
  writeEnd.fd = -1;

  std::string err;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = read(readEnd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    err.append(buf, static_cast<std::size_t>(got));
  }
  if (timedOut)
    kill(pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    return Error{
        formatText("validation failed: caddy validate took longer than %d ms",
                   static_cast<long>(timeout.count()))};
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
    return okStatus();
  int code =
      WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return Error{formatText("validation failed: %s", caddyReason(err, code))};
}

}  // namespace routelark
