#ifndef ROUTELARK_SERVER_H_
#define ROUTELARK_SERVER_H_

// The MCP front end: reads JSON-RPC 2.0 messages one per line, dispatches
// initialize, ping, tools/list and tools/call, and writes every reply as one
// line in one write. Notifications run but are never answered. MCPServer
// keeps no state between messages beyond its CaddyClient.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "client.h"
#include "json.h"
#include "result.h"

namespace routelark {

/// Error codes written by the front end.
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kToolError = -32000;

/// A line longer than this (line feed included) gets the parse error reply
/// and is skipped; real clients send multi-megabyte lines.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

/// Buffers up to this size are kept for the next message; larger ones (and
/// the allocator's free memory beyond twice this) go back after the call.
inline constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

/// A message's id as decoded (null pointer: absent; it points into the
/// message, which outlives the reply), and whether the message is a
/// notification, which gets no reply.
struct RequestId {
  const json::Value* value = nullptr;
  bool notification = false;
};

/// A tool's success text, as the reply's one text item carries it: a plain
/// text, or an admin answer shown as its first value indented (the export),
/// which the reply writer renders straight into the reply line.
class ToolText {
 public:
  ToolText(std::string text)  // NOLINT(google-explicit-constructor): a text
      : text_(std::move(text)) {}
  ToolText(std::string_view text)  // NOLINT(google-explicit-constructor)
      : text_(text) {}
  ToolText(const char* text)  // NOLINT(google-explicit-constructor)
      : text_(text) {}
  /// The body of an admin answer, shown as toIndented(parseFirstObject()).
  static ToolText indentedAnswer(std::string body);

  /// The plain text, or the answer's bytes as they came.
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }
  /// Appends the text escaped as a string literal's inside; for an answer
  /// that does not read, its decoding error.
  Status appendEscaped(std::string& out) const;
  /// About how many bytes appendEscaped adds.
  std::size_t sizeHint() const;

 private:
  std::string text_;
  bool answer_ = false;
};

/// What a tool handler gives: its success text, or the error text of its
/// tool error.
using ToolOutcome = Result<ToolText>;
class MCPServer {
 public:
  MCPServer(CaddyClient c, std::ostream& out);

  CaddyClient client;

  // server ------------------------------------------------------------------
  /// Reads lines from `in` until it ends; every message gets at most one
  /// reply line on the output. Returns the exit status (always 0).
  int serve(std::istream& in);
  /// Dispatches one decoded message (an object, or null for {}).
  void handleRequest(const json::Value& req);

  // tool_router ---------------------------------------------------------------
  /// Runs the named tool of the tool table and replies with its outcome, or
  /// answers "Unknown tool: %s".
  void handleToolCall(const RequestId& id, const std::string& toolName,
                      const json::Value& args);

  // handlers ------------------------------------------------------------------
  /// The reply writers; a notification gets nothing.
  void sendResult(const RequestId& id, const json::Value& result);
  void sendError(const RequestId& id, int code, std::string_view message);
  void sendTextResult(const RequestId& id, ToolText text);
  /// The one place a handler's outcome becomes its reply: the text result,
  /// or a tool error (code -32000) carrying the error text unchanged.
  void sendOutcome(const RequestId& id, ToolOutcome outcome);

 private:
  // Writes reply_ and a line feed in one write.
  void writeLine();

  std::ostream& out_;
  std::size_t linesWritten_ = 0;
  // The reply being built; kept for the next reply unless a huge one grew it.
  std::string reply_;
};

/// The tool table rendered as the tools/list descriptors, built afresh.
json::Value getAllTools();

/// The program: reads CADDY_HOST, serves stdin/stdout, returns 0.
int runMain();

}  // namespace routelark

#endif  // ROUTELARK_SERVER_H_
