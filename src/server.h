#ifndef ROUTELARK_SERVER_H_
#define ROUTELARK_SERVER_H_

// The MCP front end: reads JSON-RPC 2.0 messages one per line, dispatches
// initialize, ping, tools/list and tools/call, and writes every reply as one
// line in one write. Notifications run but are never answered. MCPServer
// keeps no state between messages beyond its CaddyClient.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

#include "client.h"
#include "json.h"
#include "reply.h"

namespace routelark {

/// A line longer than this (line feed included) gets the parse error reply
/// and is skipped; real clients send multi-megabyte lines.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

class MCPServer {
 public:
  MCPServer(CaddyClient c, std::ostream& out);

  CaddyClient client;

  // server ------------------------------------------------------------------
  /// Reads lines from `in` until it ends; every message gets at most one
  /// reply line on the output. Returns the exit status: 0, or 1 when a reply
  /// could not be written whole (nothing more is read then).
  int serve(std::istream& in);
  /// Dispatches one decoded message (an object, or null for {}); returns
  /// whether a reply went out. A message that cannot get its memory is
  /// answered with an out-of-memory error, a tool call's as its tool error.
  bool handleRequest(const json::Value& req);
  /// Runs once, right after the first initialize reply went out.
  std::function<void()> afterHandshake;

  // tool_router ---------------------------------------------------------------
  /// Runs the named tool of the tool table and replies with its outcome, or
  /// answers "Unknown tool: %s"; returns whether a reply went out.
  bool handleToolCall(const RequestId& id, const std::string& toolName,
                      const json::Value& args);

 private:
  ReplyWriter reply_;
};

/// The tool table rendered as the tools/list descriptors, built afresh.
json::Value getAllTools();

/// The program: reads CADDY_HOST and serves stdin/stdout. Returns 0 at the
/// end of input, 1 after a read error or a reply not written whole.
int runMain(std::function<void()> afterHandshake = {});

}  // namespace routelark

#endif  // ROUTELARK_SERVER_H_
