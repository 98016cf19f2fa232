#ifndef ROUTELARK_TESTS_FAULT_PROXY_H_
#define ROUTELARK_TESTS_FAULT_PROXY_H_

// A TCP proxy in front of the real admin API that spoils one chosen answer:
// it resets the connection, cuts the answer short, garbles it or answers in
// Caddy's place. Every other exchange passes through unchanged, one request
// per connection.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace routelark::testing {

enum class Fault {
  kNone,
  kReset,         // Caddy answers, the client gets a reset instead
  kResetUnsent,   // reset before the request reaches Caddy
  kTruncate,      // half of Caddy's answer, then the connection closes
  kCutBeforeEnd,  // the whole body but not its end (last chunk, trailer)
  kGarbleBody,    // the body's first byte becomes '#'
  kGarbleStatus,  // the status line is no HTTP
  kStall,         // no answer until the client gives up
  kAnswer,        // `status` and `body` in Caddy's place; Caddy never sees it
  kShortLength,   // 200 with `body` and a Content-Length 10 bytes longer
};

struct FaultRule {
  std::string method = {}, path = {};  // the request it spoils
  int nth = 0;  // 0-based among requests of method and path
  Fault fault = Fault::kNone;
  int status = 0;
  std::string body = {};
  int times = 1;  // how many requests in a row it spoils, from the nth
};

class FaultProxy {
 public:
  /// Proxies 127.0.0.1:<free port> to `upstream` ("127.0.0.1:PORT").
  explicit FaultProxy(std::string upstream);
  ~FaultProxy();
  /// "127.0.0.1:PORT".
  std::string host() const;
  /// Arms one fault; it fires rule.times times.
  void arm(FaultRule rule);
  /// True once the armed fault has fired.
  bool fired();
  /// "METHOD path" of every request seen.
  std::vector<std::string> seen();

 private:
  void serve();
  void handle(int client);

  std::string upstream_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  FaultRule rule_;
  bool fired_ = false;
  int firings_ = 0;
  std::vector<std::string> seen_;
};

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_FAULT_PROXY_H_
