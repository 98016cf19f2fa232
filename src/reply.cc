#include "reply.h"

#include <cstring>
#include <new>
#include <ostream>

namespace routelark {

namespace {

// The error line around the id and the message, without them; the room
// reserved for a prepared id holds this, the id and the longest message.
constexpr std::size_t kErrorLineBytes = 80;
constexpr std::size_t kReservedMessageBytes = 64;

const json::Value& idValue(const RequestId& id) {
  static const json::Value kNull;
  return id.value ? *id.value : kNull;
}

// Replies are laid out directly, members already in byte order; the id is
// written from the message itself, never copied.
void writeId(const RequestId& id, std::string& out) {
  json::writeCompact(idValue(id), out);
}

// A text result around its text.
constexpr std::string_view kTextResultHead =
    ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"";
constexpr std::string_view kTextResultTail = "\",\"type\":\"text\"}]}}\n";

}  // namespace

ToolText ToolText::indentedAnswer(std::string body) {
  ToolText t(std::move(body));
  t.answer_ = true;
  return t;
}

std::size_t ToolText::sizeHint() const {
  // Indenting and escaping Caddy's compact answers gives about 4.5 times
  // their size; only the bytes written are ever touched.
  return answer_ ? text_.size() * 5 + 256 : text_.size() + 16;
}

Status ToolText::appendEscaped(std::string& out) const {
  if (!answer_) {
    json::writeStringContent(text_, out);
    return okStatus();
  }
  if (json::appendIndentedAnswer(text_, out))
    return okStatus();
  // Members out of order or repeated, or no valid answer: the tree sorts,
  // keeps the last of repeated names, or says what is wrong.
  Result<json::Value> v = json::parseFirstObject(text_);
  if (!v.ok())
    return v.takeError();
  json::writeStringContent(json::toIndented(*v), out);
  return okStatus();
}

ReplyWriter::ReplyWriter(std::ostream& out) : out_(out) {}

void ReplyWriter::start(std::size_t size) {
  reply_.clear();
  try {
    reply_.reserve(size);
  } catch (const std::bad_alloc&) {
    // Only a guess: the reply may still fit as it grows.
  }
}

bool ReplyWriter::sendResult(const RequestId& id, const json::Value& result) {
  if (id.notification)
    return false;
  try {
    start(0);
    reply_ += "{\"id\":";
    writeId(id, reply_);
    reply_ += ",\"jsonrpc\":\"2.0\",\"result\":";
    json::writeCompact(result, reply_);
    reply_ += "}\n";
  } catch (const std::bad_alloc&) {
    std::string().swap(reply_);
    return sendOutOfMemory(id, false);
  }
  return writeLine(reply_);
}

bool ReplyWriter::sendError(const RequestId& id, int code,
                            std::string_view message) {
  if (id.notification)
    return false;
  try {
    start(0);
    reply_ += "{\"error\":{\"code\":";
    json::writeNumber(code, reply_);
    reply_ += ",\"message\":";
    json::writeString(message, reply_);
    reply_ += "},\"id\":";
    writeId(id, reply_);
    reply_ += ",\"jsonrpc\":\"2.0\"}\n";
  } catch (const std::bad_alloc&) {
    std::string().swap(reply_);
    return sendOutOfMemory(id, code == kToolError);
  }
  return writeLine(reply_);
}

// Written in one pass into the reply buffer, reserved once; an answer is
// streamed instead.
bool ReplyWriter::sendTextResult(const RequestId& id, ToolText text) {
  if (id.notification)
    return false;
  if (text.isAnswer()) {
    std::optional<bool> sent = streamAnswer(id, text);
    if (sent.has_value())
      return *sent;
  }
  Status written = okStatus();
  try {
    start(text.sizeHint() + 128);
    reply_ += "{\"id\":";
    writeId(id, reply_);
    reply_ += kTextResultHead;
    written = text.appendEscaped(reply_);
    // The answer is no longer needed: give its memory back before the reply
    // goes out.
    text = ToolText(std::string());
    if (written.ok())
      reply_ += kTextResultTail;
  } catch (const std::bad_alloc&) {
    text = ToolText(std::string());
    std::string().swap(reply_);
    return sendOutOfMemory(id, true);
  }
  if (!written.ok())
    return sendError(id, kToolError, written.error());
  return writeLine(reply_);
}

std::optional<bool> ReplyWriter::streamAnswer(const RequestId& id,
                                              ToolText& text) {
  class Out final : public json::TextSink {
   public:
    explicit Out(ReplyWriter& w) : w_(w) {}
    bool write(std::string_view piece) override { return w_.writePiece(piece); }

   private:
    ReplyWriter& w_;
  };
  if (failed_)
    return false;
  try {
    start(0);
    reply_ += "{\"id\":";
    writeId(id, reply_);
    reply_ += kTextResultHead;
    // A huge id: the line is built whole.
    if (reply_.size() > kPieceBytes / 2)
      return std::nullopt;
    if (!piece_)
      piece_ = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  } catch (const std::bad_alloc&) {
    std::string().swap(reply_);
    return sendReserved(id, kToolError, kCallOutOfMemory);
  }
  std::memcpy(piece_.get(), reply_.data(), reply_.size());
  json::PieceBuffer buffer{piece_.get(), kPieceBytes, reply_.size()};
  Out out(*this);
  try {
    switch (json::streamIndentedAnswer(text.text(), buffer, out)) {
      case json::Streamed::kWhole:
        break;
      case json::Streamed::kSinkFailed:
        failed_ = true;
        return false;
      case json::Streamed::kDeclined: {
        // Members out of order or repeated, or no valid answer: the tree
        // sorts, keeps the last of repeated names, or says what is wrong.
        Result<json::Value> v = json::parseFirstObject(text.text());
        if (!v.ok())
          return sendError(id, kToolError, v.error());
        text = ToolText(json::toIndented(*v));
        return std::nullopt;
      }
    }
  } catch (const std::bad_alloc&) {
    // Nothing has gone out yet.
    text = ToolText(std::string());
    return sendReserved(id, kToolError, kCallOutOfMemory);
  }
  text = ToolText(std::string());
  if (buffer.used + kTextResultTail.size() > buffer.size) {
    if (!writePiece(std::string_view(buffer.data, buffer.used)))
      return false;
    buffer.used = 0;
  }
  std::memcpy(buffer.data + buffer.used, kTextResultTail.data(),
              kTextResultTail.size());
  buffer.used += kTextResultTail.size();
  return writePiece(std::string_view(buffer.data, buffer.used));
}

bool ReplyWriter::writePiece(std::string_view piece) {
  if (failed_)
    return false;
  out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  out_.flush();
  failed_ = !out_;
  return !failed_;
}

bool ReplyWriter::sendOutcome(const RequestId& id, ToolOutcome outcome) {
  if (!outcome.ok())
    return sendError(id, kToolError, outcome.error());
  return sendTextResult(id, std::move(*outcome));
}

void ReplyWriter::prepare(const RequestId& id) {
  preparedId_ = nullptr;
  prepared_ = false;
  idText_.clear();
  writeId(id, idText_);
  std::size_t need = idText_.size() + kErrorLineBytes + kReservedMessageBytes;
  if (reserved_.capacity() < need || reserved_.capacity() > kKeptBufferBytes) {
    std::string room;
    room.reserve(need);
    reserved_.swap(room);
  }
  preparedId_ = id.value;
  prepared_ = true;
}

bool ReplyWriter::sendOutOfMemory(const RequestId& id, bool toolCall) {
  if (toolCall)
    return sendReserved(id, kToolError, kCallOutOfMemory);
  return sendReserved(id, kInternalError, kOutOfMemory);
}

bool ReplyWriter::sendReserved(const RequestId& id, int code,
                               std::string_view message) {
  if (id.notification)
    return false;
  if (!prepared_ || preparedId_ != id.value ||
      message.size() > kReservedMessageBytes) {
    return sendOutOfMemoryLine();
  }
  // Appends within the capacity reserved: no allocation.
  char codeText[16];
  std::size_t codeLen = 0;
  unsigned magnitude = static_cast<unsigned>(code < 0 ? -code : code);
  do {
    codeText[codeLen++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  reserved_.clear();
  reserved_.append("{\"error\":{\"code\":");
  if (code < 0)
    reserved_.push_back('-');
  while (codeLen > 0) reserved_.push_back(codeText[--codeLen]);
  reserved_.append(",\"message\":\"");
  reserved_.append(message);
  reserved_.append("\"},\"id\":");
  reserved_.append(idText_);
  reserved_.append(",\"jsonrpc\":\"2.0\"}\n");
  return writeLine(reserved_);
}

bool ReplyWriter::sendOutOfMemoryLine() {
  if (failed_)
    return false;
  out_.write(kOutOfMemoryLine.data(),
             static_cast<std::streamsize>(kOutOfMemoryLine.size()));
  out_.flush();
  failed_ = !out_;
  return !failed_;
}

bool ReplyWriter::writeLine(std::string& line) {
  if (failed_)
    return false;
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  failed_ = !out_;
  if (line.capacity() > kKeptBufferBytes)
    std::string().swap(line);
  return !failed_;
}

}  // namespace routelark
