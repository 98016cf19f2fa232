#include "loopback_server.h"

#include <chrono>

namespace routelark::testing {

void LoopbackServer::start(Connections connections) {
  if (connections == Connections::kKeptAlive) {
    svr.set_keep_alive_max_count(1u << 30);
  } else {
    svr.set_keep_alive_max_count(1);
  }
  // An answer's body goes out at once, not after the client's delayed ACK.
  svr.set_tcp_nodelay(true);
  port_ = svr.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { svr.listen_after_bind(); });
  for (int i = 0; i < 500 && !svr.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

LoopbackServer::~LoopbackServer() {
  svr.stop();
  if (thread_.joinable())
    thread_.join();
}

std::string LoopbackServer::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace routelark::testing
