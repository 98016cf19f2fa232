// Any bytes into the message loop, its client aimed at a closed loopback
// port: no crash, and every reply is one line of valid JSON, at most one per
// line in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace routelark;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream in(input);
  std::ostringstream out;
  MCPServer server(
      NewCaddyClient("127.0.0.1:1", std::chrono::milliseconds(200)), out);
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
