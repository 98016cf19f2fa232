#ifndef ROUTELARK_TESTS_LOOPBACK_SERVER_H_
#define ROUTELARK_TESTS_LOOPBACK_SERVER_H_

// Test support: a cpp-httplib server on a free 127.0.0.1 port, serving on
// its own thread from construction until destruction. The fake admin APIs
// and the echo upstreams are built on it.

#include <string>
#include <thread>

#include <httplib.h>

namespace routelark::testing {

class LoopbackServer {
 public:
  /// How connections are kept: `keptAlive` holds them open (a long run does
  /// not use up loopback ports), else one request per connection, so that
  /// stopping never waits for a kept-alive connection's timeout.
  enum class Connections { kOnePerRequest, kKeptAlive };

  LoopbackServer() = default;
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// The routes go on svr first; then start() binds and serves.
  httplib::Server svr;
  void start(Connections connections = Connections::kOnePerRequest);
  int port() const { return port_; }
  /// "127.0.0.1:PORT", as CADDY_HOST takes it.
  std::string host() const;

 private:
  std::thread thread_;
  int port_ = 0;
};

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_LOOPBACK_SERVER_H_
