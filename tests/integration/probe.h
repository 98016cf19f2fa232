#ifndef ROUTELARK_TESTS_PROBE_H_
#define ROUTELARK_TESTS_PROBE_H_

// Traffic probes after an edit. Caddy answers an edit before every listener
// serves it: for a moment after a reload its old server can still answer a
// connection it accepted during the swap. So a probe asks again until it
// sees what it expects, for at most kProbeDeadline, and fails with the last
// answer if that never comes.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "caddy_env.h"

namespace routelark::testing {

inline constexpr std::chrono::milliseconds kProbeDeadline{2000};

/// GETs through Caddy until `expected` holds of the answer or the deadline
/// passes; the last answer.
inline HttpAnswer getWhen(
    const std::string& host, const std::string& path,
    const std::function<bool(const HttpAnswer&)>& expected,
    const std::map<std::string, std::string>& headers = {}) {
  auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  for (;;) {
    HttpAnswer a = get(host, path, headers);
    if (expected(a) || std::chrono::steady_clock::now() >= deadline)
      return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline ::testing::AssertionResult answered(bool ok, const std::string& host,
                                           const std::string& path,
                                           const HttpAnswer& a) {
  if (ok)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "GET " << host << path << " still answered " << a.status << " \""
         << a.body << "\" after " << kProbeDeadline.count() << " ms";
}

/// Whether GET `host` `path` comes to answer the body `want` in time.
inline ::testing::AssertionResult answersBody(
    const std::string& host, const std::string& path, const std::string& want,
    const std::map<std::string, std::string>& headers = {}) {
  HttpAnswer a = getWhen(
      host, path, [&](const HttpAnswer& x) { return x.body == want; }, headers);
  return answered(a.body == want, host, path, a);
}

/// Whether GET `host` `path` comes to answer the status `want` in time.
inline ::testing::AssertionResult answersStatus(
    const std::string& host, const std::string& path, int want,
    const std::map<std::string, std::string>& headers = {}) {
  HttpAnswer a = getWhen(
      host, path, [&](const HttpAnswer& x) { return x.status == want; },
      headers);
  return answered(a.status == want, host, path, a);
}

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_PROBE_H_
