#ifndef ROUTELARK_STARTUP_PROBE_H_
#define ROUTELARK_STARTUP_PROBE_H_

// The one look at the admin API at start. A client shows a server that
// started as connected, so when Caddy does not answer, a line on stderr (which
// clients keep in their server log) says why every call will fail. The look
// runs on a thread of its own once the handshake is answered: no reply waits
// for it.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace routelark {

class StartupProbe {
 public:
  /// For CADDY_HOST's value `host` (empty or null: the default endpoint).
  explicit StartupProbe(const char* host);
  StartupProbe(const StartupProbe&) = delete;
  StartupProbe& operator=(const StartupProbe&) = delete;
  ~StartupProbe();

  /// Sends the look; a second call does nothing.
  void start();
  /// Whether the look is over (or was never sent).
  bool done() const { return done_->load(); }

 private:
  std::string host_;
  std::thread thread_;
  // Shared with the thread, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> done_ =
      std::make_shared<std::atomic<bool>>(true);
};

/// The stderr line for an admin API at `host` that gave no answer, `why`.
std::string unansweredLine(const std::string& host, const std::string& why);

}  // namespace routelark

#endif  // ROUTELARK_STARTUP_PROBE_H_
