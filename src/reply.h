#ifndef ROUTELARK_REPLY_H_
#define ROUTELARK_REPLY_H_

// The reply path: every reply line is built here into one buffer and leaves
// in one write, except a shown answer (the export), which leaves while it
// is written, a buffer of kPieceBytes at a time, so a huge configuration is
// never held twice. A handler's outcome becomes its reply in one place
// (sendOutcome). No writer throws: a reply that cannot get its memory is
// answered with an out-of-memory error whose room was reserved before the
// call ran. A notification gets nothing.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json.h"
#include "result.h"

namespace routelark {

/// Error codes of the replies.
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;
inline constexpr int kToolError = -32000;

/// Buffers up to this size are kept for the next message; larger ones (and
/// the allocator's free memory beyond twice this) go back after the call.
inline constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

/// The piece size of a streamed reply line.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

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
  bool isAnswer() const { return answer_; }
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

/// The tool error of a call that could not get its memory.
inline constexpr std::string_view kCallOutOfMemory =
    "out of memory: the call was abandoned";
/// The internal error (-32603) of any other message that could not get its
/// memory.
inline constexpr std::string_view kOutOfMemory =
    "Internal error: out of memory";

namespace reply_internal {
// The three pieces joined at compile time, so that sending the line needs
// no memory.
template <std::size_t N>
struct FixedLine {
  char bytes[N];
};
constexpr std::string_view kOutOfMemoryHead =
    "{\"error\":{\"code\":-32603,\"message\":\"";
constexpr std::string_view kOutOfMemoryTail =
    "\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
constexpr std::size_t kOutOfMemoryLineBytes =
    kOutOfMemoryHead.size() + kOutOfMemory.size() + kOutOfMemoryTail.size();
constexpr FixedLine<kOutOfMemoryLineBytes> outOfMemoryLine() {
  FixedLine<kOutOfMemoryLineBytes> line{};
  std::size_t n = 0;
  for (std::string_view part :
       {kOutOfMemoryHead, kOutOfMemory, kOutOfMemoryTail}) {
    for (char c : part) line.bytes[n++] = c;
  }
  return line;
}
inline constexpr FixedLine<kOutOfMemoryLineBytes> kOutOfMemoryLineText =
    outOfMemoryLine();
}  // namespace reply_internal

/// The reply to a message that could not be decoded or held for want of
/// memory (its id unknown), line feed included.
inline constexpr std::string_view kOutOfMemoryLine(
    reply_internal::kOutOfMemoryLineText.bytes,
    reply_internal::kOutOfMemoryLineBytes);

/// Writes the reply lines on one output. Each writer returns whether a line
/// went out: false for a notification, or when the output failed.
class ReplyWriter {
 public:
  explicit ReplyWriter(std::ostream& out);

  bool sendResult(const RequestId& id, const json::Value& result);
  bool sendError(const RequestId& id, int code, std::string_view message);
  /// {"content":[{"text":text,"type":"text"}]} as the result.
  bool sendTextResult(const RequestId& id, ToolText text);
  /// The one place a handler's outcome becomes its reply: the text result,
  /// or a tool error (code -32000) carrying the error text unchanged.
  bool sendOutcome(const RequestId& id, ToolOutcome outcome);

  /// Reserves the room of the out-of-memory error of the message with `id`,
  /// before it is handled. May throw std::bad_alloc (a huge id).
  void prepare(const RequestId& id);
  /// The out-of-memory error for the prepared id: the tool error
  /// kCallOutOfMemory for a tool call, else the internal error kOutOfMemory.
  /// Never allocates.
  bool sendOutOfMemory(const RequestId& id, bool toolCall);
  /// The error `code` with `message` for the prepared id, written in the
  /// room reserved; kOutOfMemoryLine when `id` was not prepared. Never
  /// allocates.
  bool sendReserved(const RequestId& id, int code, std::string_view message);
  /// kOutOfMemoryLine as it stands.
  bool sendOutOfMemoryLine();

  /// Whether a reply could not be written whole; nothing more is written.
  bool failed() const { return failed_; }

 private:
  // Writes `line` (line feed included) in one write.
  bool writeLine(std::string& line);
  // Starts reply_ afresh for a reply of about `size` bytes.
  void start(std::size_t size);
  // Streams the text result of an answer; nullopt when the answer must be
  // shown through the tree, which `text` then holds as a plain text.
  std::optional<bool> streamAnswer(const RequestId& id, ToolText& text);
  // Writes one piece of a streamed line.
  bool writePiece(std::string_view piece);

  std::ostream& out_;
  bool failed_ = false;
  // The reply being built; kept for the next reply unless a huge one grew it.
  std::string reply_;
  // The prepared id written out, and the room of its error line.
  bool prepared_ = false;
  const json::Value* preparedId_ = nullptr;
  std::string idText_;
  std::string reserved_;
  // The buffer of streamed lines, made at the first and kept.
  std::unique_ptr<char[]> piece_;
};

}  // namespace routelark

#endif  // ROUTELARK_REPLY_H_
