#include "handlers.h"

#include <new>
#include <ostream>

#include "format.h"
#include "server.h"
#include "site_ops.h"
#include "tool_args.h"

namespace routelark {

namespace {

// Replies are laid out directly, members already in byte order; the id is
// written from the message itself, never copied.
void writeId(const RequestId& id, std::string& out) {
  static const json::Value kNull;
  json::writeCompact(id.value ? *id.value : kNull, out);
}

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
    return Error{v.error()};
  json::writeStringContent(json::toIndented(*v), out);
  return okStatus();
}

void MCPServer::sendResult(const RequestId& id, const json::Value& result) {
  if (id.notification)
    return;
  reply_ = "{\"id\":";
  writeId(id, reply_);
  reply_ += ",\"jsonrpc\":\"2.0\",\"result\":";
  json::writeCompact(result, reply_);
  reply_ += '}';
  writeLine();
}

void MCPServer::sendError(const RequestId& id, int code,
                          std::string_view message) {
  if (id.notification)
    return;
  reply_ = "{\"error\":{\"code\":";
  json::writeNumber(code, reply_);
  reply_ += ",\"message\":";
  json::writeString(message, reply_);
  reply_ += "},\"id\":";
  writeId(id, reply_);
  reply_ += ",\"jsonrpc\":\"2.0\"}";
  writeLine();
}

// {"content":[{"text":text,"type":"text"}]} as the result, written in one
// pass into the reply buffer, reserved once.
void MCPServer::sendTextResult(const RequestId& id, ToolText text) {
  if (id.notification)
    return;
  reply_.clear();
  try {
    reply_.reserve(text.sizeHint() + 128);
  } catch (const std::bad_alloc&) {
    // Only a guess: the reply may still fit as it grows.
  }
  reply_ += "{\"id\":";
  writeId(id, reply_);
  reply_ += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"";
  Status written = text.appendEscaped(reply_);
  // The answer is no longer needed: give its memory back before the reply
  // goes out.
  text = ToolText(std::string());
  if (!written.ok())
    return sendError(id, kToolError, written.error());
  reply_ += "\",\"type\":\"text\"}]}}";
  writeLine();
}

void MCPServer::sendOutcome(const RequestId& id, ToolOutcome outcome) {
  if (!outcome.ok())
    return sendError(id, kToolError, outcome.error());
  sendTextResult(id, std::move(*outcome));
}

// Whole-configuration tools ---------------------------------------------------

ToolOutcome handleExportConfig(CaddyClient& client, const json::Value&) {
  // The answer's bytes; the reply writer shows them indented.
  Result<std::string> answer = client.GetConfigText();
  if (!answer.ok())
    return answer.takeError();
  return ToolText::indentedAnswer(std::move(*answer));
}

ToolOutcome handleAdaptCaddyfile(CaddyClient& client, const json::Value& args) {
  std::string caddyfile = argString(args, "caddyfile");
  Result<json::Value> adapted = client.AdaptCaddyfile(caddyfile);
  if (!adapted.ok())
    return adapted.takeError();
  return json::toIndented(*adapted);
}

ToolOutcome handleValidateConfig(CaddyClient& client, const json::Value& args) {
  // Clients often send nested JSON stringified; only an object is a
  // configuration, and anything else would be judged as something else.
  const json::Value& given = args["config"];
  Result<json::Value> parsed = Error{""};
  if (given.isString())
    parsed = json::parse(given.asString());
  const json::Value* config = nullptr;
  if (given.isObject()) {
    config = &given;
  } else if (parsed.ok() && parsed->isObject()) {
    config = &*parsed;
  }
  if (config == nullptr)
    return Error{"config must be a JSON object"};
  return textOnSuccess(client.ValidateConfig(*config),
                       "\u2705 Configuration is valid");
}

ToolOutcome handleStopCaddy(CaddyClient& client, const json::Value&) {
  return textOnSuccess(client.Stop(), "\u2705 Caddy stopped");
}

ToolOutcome handleCaddyStatus(CaddyClient& client, const json::Value&) {
  // A failure is this tool's answer too: a text result, not a tool error.
  return statusText(listSites(client));
}

}  // namespace routelark
