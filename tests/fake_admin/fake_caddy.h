#ifndef ROUTELARK_TESTS_FAKE_CADDY_H_
#define ROUTELARK_TESTS_FAKE_CADDY_H_

// Test support: an in-process admin API that keeps a configuration tree and
// answers GET, PUT and PATCH under /config/ as Caddy 2.6.2 does (measured):
// a missing last key reads as null, a missing level as 400; PUT creates
// (with missing levels) and is refused on an existing key; PATCH replaces
// and is refused on a missing one; every read carries an ETag that an
// If-Match write must still match. Used where thousands of trees go through
// the tools, too many for a real Caddy.

#include <memory>
#include <string>
#include <vector>

#include "json.h"

namespace routelark::testing {

class FakeCaddy {
 public:
  /// One write as it came, and whether it was applied.
  struct Write {
    std::string method, path, body;
    int status = 0;
    bool validJson = false;
  };

  FakeCaddy();
  ~FakeCaddy();
  /// "127.0.0.1:PORT", as CADDY_HOST takes it.
  std::string host() const;
  /// Replaces the configuration and forgets the writes.
  void reset(json::Value config);
  json::Value config();
  /// The writes since the last reset or take.
  std::vector<Write> takeWrites();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_FAKE_CADDY_H_
