/*
 * Listens on a loopback port and serves connections one after another on a background thread. For
 * each it reads one request, records it, decides under the mutex whether the armed rule applies,
 * and then either answers itself or fetches the upstream's whole answer over a new connection and
 * passes it on, spoiled if the rule says so. The rule, its firing count and the list of requests
 * are shared with the test's thread and guarded by that mutex. Arming clears the list and the
 * count, so a rule has to be armed before the requests it should count.
 */
#include "fault_proxy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace routelark::testing {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a false return; without it SIGPIPE would end the test process.
bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One request: its head up to the blank line and a Content-Length body.
bool readRequest(int fd, std::string& head, std::string& body) {
  std::string buf;
  char chunk[65536];
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // The head keeps the line break of its last header, which lets exchange append another header
  // directly. Whatever came in after the blank line is already the start of the body.
  head = buf.substr(0, end + 2);
  body = buf.substr(end + 4);
  std::size_t length = 0;
  std::size_t at = 0;
  // Looks only at what follows a line break, so the request line is skipped. Without a
  // Content-Length the length stays 0 and no body is waited for.
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0)
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  }
  while (body.size() < length) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return false;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Caddy's admin address: host:port, or unix/PATH for a unix socket.
int connectTo(const std::string& hostPort) {
  if (hostPort.rfind("unix/", 0) == 0) {
    std::string path = hostPort.substr(5);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (path.size() >= sizeof addr.sun_path)
      return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(
      std::atoi(hostPort.substr(hostPort.rfind(':') + 1).c_str())));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Caddy's whole answer to `head` + `body`, asked to close after it. The
// admin API allows only its own address as Host, and over a socket only an
// empty one.
std::string exchange(const std::string& upstream, std::string head,
                     const std::string& body) {
  int fd = connectTo(upstream);
  if (fd < 0)
    return {};
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "host:", 5) == 0) {
      std::size_t end = head.find("\r\n", at);
      bool unix = upstream.rfind("unix/", 0) == 0;
      head.replace(at, end - at, "Host: " + (unix ? "" : upstream));
    }
  }
  // Asking for the connection to close lets the loop below read until end of stream without
  // parsing lengths. Chunk framing stays in the result, and bodyStart and kCutBeforeEnd work on
  // it.
  sendAll(fd, head + "Connection: close\r\n\r\n" + body);
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Lingering with a timeout of zero makes close send a TCP reset instead of an orderly end.
void resetClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The declared length is separate from the body so that a caller can announce more than it sends.
std::string synthesized(int status, const std::string& body,
                        std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Fault\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n" + body;
}

// Where the body starts: after the head and, when chunked, the first size
// line.
std::size_t bodyStart(const std::string& answer) {
  std::size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos)
    return answer.size();
  at += 4;
  // When the header is absent, find gives npos, which is larger than any position, so the test is
  // false. A match inside the body lies past `at` and does not count either.
  if (answer.find("Transfer-Encoding: chunked") < at) {
    std::size_t line = answer.find("\r\n", at);
    return line == std::string::npos ? answer.size() : line + 2;
  }
  return at;
}

}  // namespace

FaultProxy::FaultProxy(std::string upstream) : upstream_(std::move(upstream)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // The bind above asked for port 0, so the system chose a free one, and only getsockname can tell
  // which.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen(listenFd_, 16);
  // Started last, once the socket listens and the port is known. Clients that connect before the
  // first accept wait in the backlog.
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the socket is closed, so serve never polls a closed descriptor. The
// join also waits for a request still being handled.
FaultProxy::~FaultProxy() {
  stop_ = true;
  thread_.join();
  close(listenFd_);
}

std::string FaultProxy::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void FaultProxy::arm(FaultRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  rule_ = std::move(rule);
  fired_ = false;
  firings_ = 0;
  seen_.clear();
}

bool FaultProxy::fired() {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

std::vector<std::string> FaultProxy::seen() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void FaultProxy::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The timeout bounds how long a stop request goes unnoticed while no client connects to 50 ms.
    if (poll(&p, 1, 50) <= 0)
      continue;
    int client = accept(listenFd_, nullptr, nullptr);
    if (client >= 0)
      handle(client);
  }
}

void FaultProxy::handle(int client) {
  std::string head, body;
  if (!readRequest(client, head, body)) {
    close(client);
    return;
  }
  std::string line = head.substr(0, head.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string path = line.substr(method.size() + 1);
  path = path.substr(0, path.rfind(' '));
  Fault fault = Fault::kNone;
  FaultRule rule;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts the earlier requests with the same method and path since arm; this one is added only
    // afterwards, so the first has n = 0.
    int n = 0;
    for (const std::string& s : seen_) {
      if (s == method + " " + path)
        ++n;
    }
    seen_.push_back(method + " " + path);
    // The threshold moves up with each firing. With nth 1 and times 2, n = 0 passes, n = 1 fires
    // (1 >= 1), n = 2 fires (2 >= 2), and n = 3 passes because firings_ has reached times.
    if (firings_ < rule_.times && rule_.fault != Fault::kNone &&
        rule_.method == method && rule_.path == path &&
        n >= rule_.nth + firings_) {
      fired_ = true;
      ++firings_;
      fault = rule_.fault;
      // Copied so that the lock need not be held during network calls and a later arm cannot
      // change the rule in use.
      rule = rule_;
    }
  }
  // These faults return before the upstream is contacted, so the request has no effect there. The
  // faults in the second switch come after the exchange, so a write may have taken effect although
  // the client sees a failure.
  switch (fault) {
    case Fault::kResetUnsent:
      resetClose(client);
      return;
    case Fault::kAnswer:
      sendAll(client, synthesized(rule.status, rule.body, rule.body.size()));
      close(client);
      return;
    case Fault::kShortLength:
      // With the body "[]" this declares 12 bytes, sends 2 and closes.
      sendAll(client, synthesized(200, rule.body, rule.body.size() + 10));
      close(client);
      return;
    default:
      break;
  }
  std::string answer = exchange(upstream_, head, body);
  switch (fault) {
    case Fault::kStall: {
      // Held until the client hangs up (bounded, should it never).
      pollfd p{client, POLLIN, 0};
      // The request has been read in full, so the socket next becomes readable when the client
      // closes it.
      poll(&p, 1, 10000);
      close(client);
      return;
    }
    case Fault::kReset:
      resetClose(client);
      return;
    case Fault::kTruncate:
      answer.resize(answer.size() / 2);
      break;
    case Fault::kCutBeforeEnd: {
      // Chunked: stop after the last data chunk; else drop the last byte.
      std::size_t last = answer.rfind("\r\n0\r\n");
      // Keeps the line break that ends the last data chunk: "2\r\nok\r\n0\r\n\r\n" becomes
      // "2\r\nok\r\n", so the data is whole but the terminating chunk is missing.
      answer.resize(last != std::string::npos ? last + 2 : answer.size() - 1);
      break;
    }
    case Fault::kGarbleBody: {
      std::size_t at = bodyStart(answer);
      if (at < answer.size())
        answer[at] = '#';
      break;
    }
    case Fault::kGarbleStatus:
      answer.replace(0, 4, "HTXP");
      break;
    default:
      break;
  }
  sendAll(client, answer);
  close(client);
}

}  // namespace routelark::testing
