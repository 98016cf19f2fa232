#ifndef ROUTELARK_SERVER_H_
#define ROUTELARK_SERVER_H_

// The MCP front end: reads JSON-RPC 2.0 messages one per line, dispatches
// initialize, ping, tools/list and tools/call, and writes every reply as one
// line in one write. Notifications run but are never answered. Between
// messages an MCPServer keeps its CaddyClient, the tool filter it was made
// with, and its reply writer's buffers; nothing of one message reaches the
// next.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

#include "client.h"
#include "json.h"
#include "reply.h"
#include "tool_router.h"

namespace routelark {

/// A line longer than this (line feed included) gets the parse error reply
/// and is skipped; real clients send multi-megabyte lines.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

class MCPServer {
 public:
  /// Serves through `c`, writing replies on `out`; `filter` decides which
  /// tools are listed and run (the default offers all).
  MCPServer(CaddyClient c, std::ostream& out, ToolFilter filter = {});

  CaddyClient client;

  /// Reads lines from `in` until it ends; every message gets at most one
  /// reply line on the output. Returns the exit status: 0, or 1 when a reply
  /// could not be written whole (nothing more is read then).
  int serve(std::istream& in);
  /// Dispatches one decoded message (an object, or null for {}); returns
  /// whether a reply went out. A message that cannot get its memory is
  /// answered with an out-of-memory error, a tool call's as its tool error.
  bool handleRequest(const json::Value& req);
  /// Runs once, when the client first says the session is initialized.
  std::function<void()> afterHandshake;

  /// Runs the named tool of the tool table and replies with its outcome; a
  /// tool the filter holds back gets its refusal, nothing sent to Caddy; an
  /// unknown name gets "Unknown tool: %s". Returns whether a reply went out.
  bool handleToolCall(const RequestId& id, const std::string& toolName,
                      const json::Value& args);

 private:
  ToolFilter filter_;
  ReplyWriter reply_;
};

/// Lets the buffers of one call serve the next instead of fresh pages each
/// time (the allocator's thresholds; process-wide). runMain sets it.
void keepMemoryBetweenCalls();

/// The program: reads CADDY_HOST and serves stdin/stdout with the tools
/// `filter` offers; `afterHandshake` runs once the client has said the
/// session is initialized. Returns 0 at the end of input, 1 after a read error
/// or a reply not written whole.
int runMain(ToolFilter filter, std::function<void()> afterHandshake = {});

}  // namespace routelark

#endif  // ROUTELARK_SERVER_H_
