// Any bytes into the message loop, its client talking to an in-memory admin
// API that behaves like Caddy and holds one site: no crash, and every reply
// is one line of valid JSON, at most one per line in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fake_caddy.h"
#include "server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace routelark;
  static testing::FakeCaddy* caddy = [] {
    // validate_config finds no caddy command to run, so nothing is spawned.
    setenv("PATH", "/nonexistent", 1);
    return new testing::FakeCaddy();
  }();
  static const json::Value kStart =
      json::parse(
          "{\"apps\":{\"http\":{\"servers\":{\"srv0\":{\"listen\":[\":80\"],"
          "\"routes\":[{\"handle\":[{\"handler\":\"subroute\",\"routes\":[{"
          "\"handle\":[{\"handler\":\"reverse_proxy\",\"upstreams\":[{"
          "\"dial\":\"up:1\"}]}]}]}],\"match\":[{\"host\":[\"a.test\"]}],"
          "\"terminal\":true}]}}}}}")
          .value();
  caddy->reset(kStart);
  std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream in(input);
  std::ostringstream out;
  MCPServer server(CaddyClient("http://localhost:2019", caddy->transport(),
                               std::chrono::milliseconds(200)),
                   out);
  server.serve(in);
  std::string replies = out.str();
  std::size_t linesIn = 1, linesOut = 0;
  for (char c : input) linesIn += c == '\n';
  std::size_t start = 0;
  while (start < replies.size()) {
    std::size_t end = replies.find('\n', start);
    if (end == std::string::npos)
      std::abort();  // every reply ends with its line feed
    if (!json::parse(std::string_view(replies).substr(start, end - start)).ok())
      std::abort();
    ++linesOut;
    start = end + 1;
  }
  if (linesOut > linesIn)
    std::abort();
  return 0;
}
