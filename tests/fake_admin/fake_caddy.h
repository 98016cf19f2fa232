#ifndef ROUTELARK_TESTS_FAKE_CADDY_H_
#define ROUTELARK_TESTS_FAKE_CADDY_H_

// Test support: an admin API that keeps a configuration tree and answers
// GET, PUT, PATCH and POST under /config/ as Caddy does (measured): a missing
// last key reads as null, a missing level as 400; PUT creates (with missing
// levels) and is refused on an existing key; PATCH replaces and is refused on
// a missing one; POST appends to an array and sets anything else; every read
// carries an ETag that an If-Match write must still match, checked first.
// Refusals carry 2.6.2's statuses (500) or a current Caddy's (409, 404).
// Reached in memory through transport(), with no socket, where millions of
// trees go through the tools; or over loopback HTTP through host().

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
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
  /// Whose statuses a refusal carries.
  enum class Version { k2_6, kCurrent };

  FakeCaddy();
  ~FakeCaddy();
  FakeCaddy(const FakeCaddy&) = delete;
  FakeCaddy& operator=(const FakeCaddy&) = delete;

  /// The answer to one request; `path` is the URL's path, escapes decoded.
  Response answer(std::string_view method, const std::string& path,
                  std::string_view contentType, std::string_view ifMatch,
                  const std::string& body);
  /// A transport that hands every exchange to answer(), in memory.
  std::unique_ptr<AdminTransport> transport();
  /// "127.0.0.1:PORT", as CADDY_HOST takes it: the same admin API over
  /// loopback HTTP, started on the first call.
  std::string host();

  /// Replaces the configuration and forgets the writes.
  void reset(json::Value config, Version version = Version::k2_6);
  json::Value config();
  /// The writes since the last reset or take.
  std::vector<Write> takeWrites();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_FAKE_CADDY_H_
