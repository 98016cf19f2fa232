#include "client.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ascii.h"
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
// a header; libcurl hands both to this callback. It also hands over the
// headers of every interim 1xx answer before the final one: each status line
// starts the header state afresh, so only the final answer's ETag is kept.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* etag = static_cast<std::string*>(user);
  if (line.starts_with("HTTP/")) {
    etag->clear();
    return size * n;
  }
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
    *etag = std::string(line);
  }
  return size * n;
}

// The host of `url` as libcurl reads it, in lower case: libcurl's parser
// writes every IPv4 form it takes (127.1, 2130706433, 0x7f000001,
// 0177.0.0.1...) as the dotted quad and an IPv6 address in brackets. Empty
// when libcurl cannot read the URL (the exchange then fails anyway).
std::string hostOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(),
                                                        curl_url_cleanup);
  char* part = nullptr;
  if (u == nullptr ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK)
    return {};
  std::string host = asciiLowered(part);
  curl_free(part);
  return host;
}

// Every spelling of the local machine: localhost and its subdomains (a
// trailing dot or not), 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z).
bool isLoopback(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1)
      return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6))
      return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  if (host.ends_with("."))
    host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost"))
    return true;
  in_addr a4{};
  // libcurl has written every address form as the dotted quad; anything
  // else, "127.example" too, is a name.
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 &&
         (ntohl(a4.s_addr) >> 24) == 127;
}

// A transport that refuses every exchange with one error, sending nothing:
// for an endpoint that must not be used as given.
class RefusingTransport final : public AdminTransport {
 public:
  explicit RefusingTransport(std::string error) : error_(std::move(error)) {}
  Result<Response> exchange(std::string_view, const std::string&,
                            const std::string*, std::string_view,
                            std::string_view) override {
    return Error{error_};
  }

 private:
  std::string error_;
};

// What a file that is not a regular one is, for its error text.
const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "a device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "not a regular file";
}

// The bytes of the PEM file `path` named by `variable`, for libcurl to take
// from memory. A FIFO, a directory or a device is refused before it is
// opened, and opened without blocking and checked again, so no read of it
// can wait: a FIFO would hold the whole session.
Result<std::string> readTlsFile(std::string_view variable,
                                const std::string& path) {
  constexpr std::size_t kMaxPemBytes = std::size_t{16} << 20;
  auto failure = [&](const std::string& why) {
    return Error{
        formatText("%s: cannot read %s: %s", std::string(variable), path, why)};
  };
  auto notRegular = [&](mode_t mode) {
    return Error{formatText("%s: %s is %s, not a regular file",
                            std::string(variable), path,
                            std::string(kindOf(mode)))};
  };
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return failure(std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return notRegular(st.st_mode);
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return failure(std::strerror(errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  if (fstat(fd, &st) != 0)
    return failure(std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return notRegular(st.st_mode);
  if (static_cast<std::size_t>(st.st_size) > kMaxPemBytes)
    return failure("larger than " + sizeText(kMaxPemBytes));
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return failure(std::strerror(errno));
    if (n == 0)
      break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxPemBytes)
      return failure("larger than " + sizeText(kMaxPemBytes));
  }
  return bytes;
}

// The validity dates of the certificate the server at `url` shows, as
// "from <date> until <date>", or "" when they cannot be had: a second
// handshake that checks nothing and sends nothing but itself (no request, no
// client certificate), only to read them.
std::string certificateDates(const std::string& url, bool direct,
                             std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
  CURL* c = probe.get();
  if (c == nullptr)
    return {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::min<std::int64_t>(timeout.count(), 5000)));
  if (direct)
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_certinfo* info = nullptr;
  if (curl_easy_perform(c) != CURLE_OK ||
      curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) != CURLE_OK ||
      info == nullptr || info->num_of_certs < 1)
    return {};
  std::string start, expire;
  for (curl_slist* f = info->certinfo[0]; f != nullptr; f = f->next) {
    std::string_view field(f->data);
    for (auto [name, to] :
         {std::pair<std::string_view, std::string*>{"Start date:", &start},
          {"Expire date:", &expire}}) {
      if (field.starts_with(name))
        *to = std::string(field.substr(name.size()));
    }
  }
  if (start.empty() || expire.empty())
    return {};
  return "from " + start + " until " + expire;
}

// OpenSSL's verification results (X509_V_ERR_*) that are about dates.
constexpr long kCertificateNotYetValid = 9;
constexpr long kCertificateExpired = 10;

// Whether a failed handshake met a server that speaks no TLS: a plain HTTP
// server answers the TLS greeting with HTTP, which OpenSSL reads as a record
// of no TLS version.
bool speaksNoTls(CURLcode rc, std::string_view error) {
  return rc == CURLE_SSL_CONNECT_ERROR &&
         (error.find("wrong version number") != std::string_view::npos ||
          error.find("packet length too long") != std::string_view::npos);
}

// What a failed TLS exchange most likely means, for the one who set it up.
std::string tlsHint(CURL* c, CURLcode rc, std::string_view error,
                    const TlsFiles& files, const std::string& url, bool direct,
                    std::chrono::milliseconds timeout) {
  if (speaksNoTls(rc, error))
    return " (the admin endpoint does not speak TLS: use http:// or Caddy's "
           "remote admin port)";
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == kCertificateExpired || verify == kCertificateNotYetValid) {
        std::string dates = certificateDates(url, direct, timeout);
        std::string when = dates.empty() ? "" : " (valid " + dates + ")";
        return verify == kCertificateExpired
                   ? " (Caddy's certificate has expired" + when +
                         ": check this machine's clock, or renew it)"
                   : " (Caddy's certificate is not valid yet" + when +
                         ": check this machine's clock)";
      }
      if (error.find("subject name") != std::string_view::npos)
        return " (Caddy's certificate does not name this host: use the "
               "address its admin identity lists)";
      return files.caCert.empty()
                 ? " (Caddy's certificate is not trusted: set CADDY_CA_CERT "
                   "to the root of the CA that issued it)"
                 : " (Caddy's certificate is not trusted by CADDY_CA_CERT " +
                       files.caCert + ")";
    }
    case CURLE_SSL_CACERT_BADFILE:
      // Without CADDY_CA_CERT the file is the system's own bundle.
      return files.caCert.empty()
                 ? " (the system's CA certificates cannot be read: set "
                   "CADDY_CA_CERT to the root of the CA that issued Caddy's "
                   "certificate)"
                 : " (CADDY_CA_CERT " + files.caCert +
                       " holds no PEM certificate)";
    case CURLE_SSL_CERTPROBLEM:
      return " (CADDY_CLIENT_CERT and CADDY_CLIENT_KEY must be a PEM "
             "certificate and its key)";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return files.clientCert.empty()
                 ? " (Caddy's remote admin needs a client certificate: set "
                   "CADDY_CLIENT_CERT and CADDY_CLIENT_KEY)"
                 : " (is the client certificate " + files.clientCert +
                       " one that Caddy's admin.remote access_control "
                       "lists?)";
    default:
      return {};
  }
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

// The peer closed the connection before any byte of an answer came.
bool closedUnanswered(CURL* c, CURLcode rc) {
  if (rc != CURLE_GOT_NOTHING && rc != CURLE_RECV_ERROR)
    return false;
  long headerBytes = 0;
  curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &headerBytes);
  return headerBytes == 0;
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
Result<Response> acceptOnly200(Result<Response> r) {
  if (r.ok() && r->status != 200)
    return Error{apiError(*r), ErrorKind::kOther, true};
  return r;
}

// A configuration read: its value as `parse` reads the body, with the ETag.
template <class Parse>
Result<Snapshot> snapshotOf(Result<Response> answer, Parse parse) {
  Result<Response> r = acceptOnly200(std::move(answer));
  if (!r.ok())
    return r.takeError();
  Result<json::Value> v = parse(std::move(r->body));
  if (!v.ok())
    return v.takeError();
  return Snapshot{std::move(*v), std::move(r->etag)};
}

}  // namespace

std::string decodedPath(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    int hi = -1, lo = -1;
    if (path[i] == '%' && i + 2 < path.size()) {
      hi = hexDigitValue(path[i + 1]);
      lo = hexDigitValue(path[i + 2]);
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

struct HttpClient::Handle {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::chrono::milliseconds timeout;
  std::size_t maxAnswerBytes;
  std::string unixSocket;  // empty: TCP to the URL's host
  bool tls = false;        // https only, the server verified
  TlsFiles tlsFiles;

  // The steps of one exchange, in order.
  Status setTlsOptions(CURL* c);
  void setRequest(CURL* c, const std::string& url, std::string_view method,
                  const std::string* body, const curl_slist* headers,
                  const std::string& methodText);
  CURLcode perform(CURL* c, std::string_view method, Response& resp,
                   char* errbuf);
  std::string failure(CURL* c, CURLcode rc, const BodySink& sink,
                      const std::string& methodText, const std::string& url,
                      const char* errbuf);
};

HttpClient::HttpClient(std::chrono::milliseconds timeout,
                       std::size_t maxAnswerBytes)
    : handle_(std::make_unique<Handle>()) {
  handle_->timeout = timeout;
  handle_->maxAnswerBytes = maxAnswerBytes;
}

std::size_t HttpClient::maxAnswerBytes() const {
  return handle_->maxAnswerBytes;
}

HttpClient::~HttpClient() = default;
void HttpClient::setUnixSocket(std::string path) {
  handle_->unixSocket = std::move(path);
}
void HttpClient::setTls(TlsFiles files) {
  handle_->tls = true;
  handle_->tlsFiles = std::move(files);
}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

namespace {

// The request headers of an exchange; the texts they point into must live
// as long as the list.
curl_slist* requestHeaders(bool overSocket, std::string_view method,
                           const std::string& contentType,
                           const std::string& ifMatch) {
  curl_slist* raw = nullptr;
  // Over a socket Caddy refuses every Host name (403 "host not allowed") and
  // a request without Host (400), but takes an empty one; "Host;" makes
  // libcurl send it empty ("Host:" would drop the header).
  if (overSocket)
    raw = curl_slist_append(raw, "Host;");
  // libcurl would add "Expect: 100-continue" to large bodies; nothing needs it.
  raw = curl_slist_append(raw, "Expect:");
  if (method != "GET")
    raw = curl_slist_append(raw, contentType.c_str());
  if (!ifMatch.empty())
    raw = curl_slist_append(raw, ifMatch.c_str());
  return raw;
}

}  // namespace

Status HttpClient::Handle::setTlsOptions(CURL* c) {
  if (!tls) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    return okStatus();
  }
  const TlsFiles& files = tlsFiles;
  if (!files.clientKey.empty() && files.clientCert.empty())
    return Error{"CADDY_CLIENT_KEY is set but CADDY_CLIENT_CERT is not"};
  // Nothing goes out in plain HTTP, and the server's certificate is always
  // checked, names included.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl takes the files' bytes, read here without blocking, so that
  // OpenSSL opens nothing itself.
  const struct {
    std::string_view variable;
    const std::string& path;
    CURLoption blob;
  } uses[] = {{"CADDY_CLIENT_CERT", files.clientCert, CURLOPT_SSLCERT_BLOB},
              {"CADDY_CLIENT_KEY", files.clientKey, CURLOPT_SSLKEY_BLOB},
              {"CADDY_CA_CERT", files.caCert, CURLOPT_CAINFO_BLOB}};
  for (const auto& use : uses) {
    if (use.path.empty())
      continue;
    Result<std::string> bytes = readTlsFile(use.variable, use.path);
    if (!bytes.ok())
      return bytes.takeError();
    curl_blob blob{bytes->data(), bytes->size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, use.blob, &blob);
  }
  if (!files.clientCert.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
  return okStatus();
}

void HttpClient::Handle::setRequest(CURL* c, const std::string& url,
                                    std::string_view method,
                                    const std::string* body,
                                    const curl_slist* headers,
                                    const std::string& methodText) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Refuses a declared length over the cap before any of the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(maxAnswerBytes));
  if (!unixSocket.empty())
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, unixSocket.c_str());
  // A proxy from the environment must never see the loopback admin API.
  if (!unixSocket.empty() || isLoopback(hostOf(url)))
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  // On a reused connection that closes unanswered, libcurl sends the
  // request again on a new one: a write that may have been applied must
  // never go twice, so it goes on a connection of its own.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
}

CURLcode HttpClient::Handle::perform(CURL* c, std::string_view method,
                                     Response& resp, char* errbuf) {
  CURLcode rc = curl_easy_perform(c);
  // Caddy replaces its admin server after every change, and closes unanswered
  // a connection that the old one took in that moment ("Empty reply from
  // server", or a reset). A read that got no byte back changed nothing, so it
  // goes once more, on a new connection.
  if (method == "GET" && closedUnanswered(c, rc) && resp.body.empty()) {
    resp.etag.clear();
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    errbuf[0] = '\0';
    rc = curl_easy_perform(c);
  }
  return rc;
}

std::string HttpClient::Handle::failure(CURL* c, CURLcode rc,
                                        const BodySink& sink,
                                        const std::string& methodText,
                                        const std::string& url,
                                        const char* errbuf) {
  std::string msg = exchangeLabel(methodText, url, unixSocket);
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return msg + "the answer is larger than " + sizeText(maxAnswerBytes);
  if (sink.outOfMemory)
    return msg + "out of memory reading the answer";
  if (!unixSocket.empty())
    return socketError(c, rc, methodText, url, unixSocket, errbuf);
  std::string error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  msg += error;
  if (tls)
    msg +=
        tlsHint(c, rc, error, tlsFiles, url, isLoopback(hostOf(url)), timeout);
  return msg;
}

Result<Response> HttpClient::exchange(std::string_view method,
                                      const std::string& url,
                                      const std::string* body,
                                      std::string_view contentType,
                                      std::string_view ifMatch) {
  // libcurl is set up at the first exchange: a reply that needs no exchange
  // never waits for it.
  if (!handle_->curl) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_->curl.reset(curl_easy_init());
  }
  CURL* c = handle_->curl.get();
  if (c == nullptr)
    return Error{"HTTP client could not be initialised"};
  // Reset keeps the connection cache, so the admin connection is reused.
  curl_easy_reset(c);
  if (Status s = handle_->setTlsOptions(c); !s.ok())
    return s.takeError();
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  BodySink sink{c, &resp.body, handle_->maxAnswerBytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.etag);
  // Content-Type only with a body; an empty value also stops libcurl adding
  // its form type to a bodiless POST.
  std::string ct = body != nullptr ? "Content-Type: " + std::string(contentType)
                                   : "Content-Type:";
  std::string im =
      ifMatch.empty() ? std::string() : "If-Match: " + std::string(ifMatch);
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      requestHeaders(!handle_->unixSocket.empty(), method, ct, im));
  std::string methodText(method);
  handle_->setRequest(c, url, method, body, headers.get(), methodText);
  CURLcode rc = handle_->perform(c, method, resp, errbuf);
  if (rc != CURLE_OK)
    return Error{handle_->failure(c, rc, sink, methodText, url, errbuf)};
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

CaddyClient::CaddyClient(std::string base, std::chrono::milliseconds limit)
    : CaddyClient(std::move(base), std::make_unique<HttpClient>(limit), limit) {
}

CaddyClient::CaddyClient(std::string base,
                         std::unique_ptr<AdminTransport> through,
                         std::chrono::milliseconds limit)
    : baseURL(std::move(base)), transport(std::move(through)), timeout(limit) {}

std::string_view trimmedSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr)
    return std::nullopt;
  return std::string(trimmedSpace(v));
}

TlsFiles tlsFilesFromEnvironment() {
  auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  return {value("CADDY_CLIENT_CERT"), value("CADDY_CLIENT_KEY"),
          value("CADDY_CA_CERT")};
}

CaddyClient NewCaddyClient(const std::string& host,
                           std::chrono::milliseconds timeout) {
  return NewCaddyClient(host, tlsFilesFromEnvironment(), timeout);
}

CaddyClient NewCaddyClient(const std::string& host, const TlsFiles& tls,
                           std::chrono::milliseconds timeout) {
  // A user name or password has no place in the admin address, and libcurl
  // would send it; so does a proxy, which such a value can slip past.
  if (host.find('@') != std::string::npos) {
    return CaddyClient(
        "http://" + std::string(kLoopbackHost),
        std::make_unique<RefusingTransport>(std::string(kUserInfoRefused)),
        timeout);
  }
  // Caddy's own address syntax for a unix socket: unix//abs/path.sock is
  // /abs/path.sock, and unix//abs/path.sock|0660 the same socket with the
  // file mode Caddy gives it when it creates it. The URL's host is only a
  // placeholder then.
  constexpr std::string_view kUnix = "unix/";
  if (host.size() > kUnix.size() && host.starts_with(kUnix)) {
    std::string path = host.substr(kUnix.size());
    std::size_t bar = path.rfind('|');
    if (bar != std::string::npos && bar + 1 < path.size() &&
        path.size() - bar - 1 <= 4 &&
        path.find_first_not_of("01234567", bar + 1) == std::string::npos)
      path.resize(bar);
    auto http = std::make_unique<HttpClient>(timeout);
    http->setUnixSocket(std::move(path));
    return CaddyClient("http://" + std::string(kLoopbackHost), std::move(http),
                       timeout);
  }
  constexpr std::string_view kHttps = "https://", kHttp = "http://";
  if (host.starts_with(kHttps)) {
    auto https = std::make_unique<HttpClient>(timeout);
    https->setTls(tls);
    return CaddyClient(host, std::move(https), timeout);
  }
  std::string endpoint = host.starts_with(kHttp) ? host.substr(kHttp.size())
                         : host.empty() ? std::string(kDefaultAdminEndpoint)
                                        : host;
  return CaddyClient("http://" + endpoint, timeout);
}

Result<Response> CaddyClient::doRequest(std::string_view method,
                                        std::string_view path,
                                        const std::string* body,
                                        std::string_view contentType,
                                        std::string_view ifMatch) {
  return transport->exchange(method, baseURL + std::string(path), body,
                             contentType, ifMatch);
}

Result<std::string> CaddyClient::GetConfigText() {
  Result<Response> r = acceptOnly200(doRequest("GET", "/config/", nullptr));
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

namespace {

// One write of `value` to /config/<path> with `first`, and, when its
// refusal is one `retry` accepts, once more with `second`: either success,
// or the refusal of the last one sent as "API error %d: %s".
template <class Retry>
Status writeConfig(CaddyClient& client, std::string_view path,
                   const json::Value& value, std::string_view ifMatch,
                   std::string_view first, std::string_view second,
                   Retry retry) {
  std::string body = json::toCompact(value);
  std::string url = "/config/" + std::string(path);
  Result<Response> r =
      client.doRequest(first, url, &body, "application/json", ifMatch);
  if (r.ok() && r->status != 200 && retry(*r, url))
    r = client.doRequest(second, url, &body, "application/json", ifMatch);
  if (!r.ok())
    return r.takeError();
  if (r->status != 200)
    return Error{apiError(*r)};
  return okStatus();
}

}  // namespace

Status CaddyClient::SetConfig(std::string_view path, const json::Value& value,
                              std::string_view ifMatch) {
  // Caddy's PATCH replaces but refuses a missing member; its PUT creates
  // (with missing parent levels) but refuses an existing one.
  return writeConfig(*this, path, value, ifMatch, "PATCH", "PUT", keyMissing);
}

Status CaddyClient::CreateConfig(std::string_view path,
                                 const json::Value& value,
                                 std::string_view ifMatch, bool overNull) {
  // Caddy's PUT never replaces a member: what is there stays, unless a
  // guarded read showed it null.
  return writeConfig(*this, path, value, ifMatch, "PUT", "PATCH",
                     [&](const Response& r, std::string_view url) {
                       return overNull && !ifMatch.empty() && keyExists(r, url);
                     });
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
    return validateWithCaddyCommand(config, timeout);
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
