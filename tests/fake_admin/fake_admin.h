#ifndef ROUTELARK_TESTS_FAKE_ADMIN_H_
#define ROUTELARK_TESTS_FAKE_ADMIN_H_

// Test support: an in-process fake admin API for the faults a real Caddy
// cannot produce, tiny echo upstreams, and a child-process runner.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace routelark::testing {

struct Recorded {
  std::string method, path, contentType, body, ifMatch;
  bool hasExpect = false;
};

struct Answer {
  int status = 200;
  std::string body = {};
  std::string etag = {};
  int delayMs = 0;
  // A body sent in pieces after `body`: without end (chunked), or, when
  // `declaredLength` is set, with that Content-Length and as much filler as
  // the client takes.
  bool endless = false;
  std::size_t declaredLength = 0;
};

/// A scripted HTTP server on 127.0.0.1 (free port) on its own thread.
class FakeAdmin {
 public:
  FakeAdmin();
  ~FakeAdmin();
  /// "127.0.0.1:PORT", as CADDY_HOST takes it.
  std::string host() const;
  int port() const { return port_; }
  /// Answer `method path` with `a` (later scripts for the same key win).
  void on(const std::string& method, const std::string& path, Answer a);
  /// Answer the n-th (0-based) request of `method path` with `a`.
  void onNth(const std::string& method, const std::string& path, int n,
             Answer a);
  std::vector<Recorded> requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

/// A loopback server that reads each request (headers and a Content-Length
/// body) and answers it with `bytes` as they are, then closes: for answers
/// no HTTP library sends, such as interim 1xx answers with headers.
class RawAdmin {
 public:
  explicit RawAdmin(std::string bytes);
  /// The n-th request gets answers[n], the later ones the last of them
  /// ("" closes the connection unanswered). Each connection takes one
  /// request, or with `keepAlive` as many as come until one is closed
  /// unanswered.
  explicit RawAdmin(std::vector<std::string> answers, bool keepAlive = false);
  ~RawAdmin();
  /// "127.0.0.1:PORT", as CADDY_HOST takes it.
  std::string host() const;
  /// The requests read, head and body, as they came.
  std::vector<std::string> requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// An upstream that answers every request with "<name> <path>" and echoes
/// the request headers back as "X-Echo-<Header>" response headers.
class EchoUpstream {
 public:
  explicit EchoUpstream(std::string name);
  ~EchoUpstream();
  std::string dial() const;  // "127.0.0.1:PORT"
  /// The headers of the last request received.
  std::map<std::string, std::string> lastHeaders();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A port that was free a moment ago on 127.0.0.1.
int freePort();

struct ProcessResult {
  int exitCode = -1;  // or 128 + signal
  std::string out, err;
};

/// Expects each of `pieces` in `text`, in this order.
void expectInOrder(const std::string& text,
                   const std::vector<std::string>& pieces);

/// Runs argv with `input` on stdin and extra environment entries
/// ("NAME=value"; "NAME=" sets empty, "-NAME" unsets).
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& input,
                         const std::vector<std::string>& env = {});

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_FAKE_ADMIN_H_
