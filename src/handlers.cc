#include "handlers.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>

#include "format.h"
#include "server.h"
#include "site_ops.h"
#include "tool_router.h"
#include "validators.h"

namespace routelark {

json::Value textResult(std::string text) {
  json::Value item = json::Value::object();
  item.set("text", std::move(text));
  item.set("type", "text");
  json::Array content;
  content.push_back(std::move(item));
  json::Value r = json::Value::object();
  r.set("content", json::Value(std::move(content)));
  return r;
}

namespace {

// Replies are laid out directly, members already in byte order; the id is
// written from the message itself, never copied.
void writeId(const RequestId& id, std::string& out) {
  static const json::Value kNull;
  json::writeCompact(id.value ? *id.value : kNull, out);
}

// Truncates toward zero; magnitudes beyond int64 saturate.
std::int64_t portNumber(double d) {
  if (d >= 9223372036854775807.0)
    return INT64_MAX;
  if (d <= -9223372036854775808.0)
    return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

// The end of most handlers: the operation's error as a tool error, or the
// success text.
void replyWith(MCPServer& server, const RequestId& id, const Status& status,
               std::string_view successText) {
  if (!status.ok())
    return server.sendError(id, kToolError, status.error());
  server.sendTextResult(id, successText);
}

}  // namespace

std::string reviewDomain() {
  const char* env = std::getenv("REVIEW_DOMAIN");
  return env && *env ? env : kDefaultReviewDomain;
}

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

// Whole-configuration tools ---------------------------------------------------

void MCPServer::handleExportConfig(const RequestId& id) {
  Result<std::string> answer = client.GetConfigText();
  if (!answer.ok())
    return sendError(id, kToolError, answer.error());
  sendTextResult(id, ToolText::indentedAnswer(std::move(*answer)));
}

void MCPServer::handleAdaptCaddyfile(const RequestId& id,
                                     const json::Value& args) {
  std::string caddyfile = argString(args, "caddyfile");
  Result<json::Value> adapted = client.AdaptCaddyfile(caddyfile);
  if (!adapted.ok())
    return sendError(id, kToolError, adapted.error());
  sendTextResult(id, json::toIndented(*adapted));
}

void MCPServer::handleValidateConfig(const RequestId& id,
                                     const json::Value& args) {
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
    return sendError(id, kToolError, "config must be a JSON object");
  replyWith(*this, id, client.ValidateConfig(*config),
            "\u2705 Configuration is valid");
}

void MCPServer::handleStopCaddy(const RequestId& id) {
  replyWith(*this, id, client.Stop(), "\u2705 Caddy stopped");
}

// Site inspection
// ---------------------------------------------------------------

void MCPServer::handleListSites(const RequestId& id) {
  Result<std::vector<SiteRecord>> sites = client.ListSites();
  if (!sites.ok())
    return sendError(id, kToolError, sites.error());
  sendTextResult(id, siteListText(*sites));
}

void MCPServer::handleGetSite(const RequestId& id, const json::Value& args) {
  Result<SiteRecord> site = client.GetSite(argString(args, "domain"));
  if (!site.ok())
    return sendError(id, kToolError, site.error());
  sendTextResult(id, siteText(*site));
}

void MCPServer::handleCaddyStatus(const RequestId& id) {
  sendTextResult(id, statusText(client.ListSites()));
}

// Site editing
// ------------------------------------------------------------------

void MCPServer::handleAddSite(const RequestId& id, const json::Value& args) {
  std::string domain = argString(args, "domain");
  Status valid = validateDomain(domain);
  if (!valid.ok())
    return sendError(id, kToolError, valid.error());
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  if (!dial.ok())
    return sendError(id, kToolError, dial.error());
  replyWith(*this, id, client.AddSite(domain, *dial),
            formatText("\u2705 Added %s \u2192 %s", domain, upstream));
}

void MCPServer::handleRemoveSite(const RequestId& id, const json::Value& args) {
  std::string domain = argString(args, "domain");
  replyWith(*this, id, client.RemoveSite(domain),
            formatText("\u2705 Removed %s", domain));
}

void MCPServer::handleUpdateUpstream(const RequestId& id,
                                     const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  if (!dial.ok())
    return sendError(id, kToolError, dial.error());
  replyWith(*this, id, client.UpdateUpstream(domain, *dial),
            formatText("\u2705 Updated %s \u2192 %s", domain, upstream));
}

void MCPServer::handleAddPathRoute(const RequestId& id,
                                   const json::Value& args) {
  std::string domain = argString(args, "domain");
  Status valid = validateDomain(domain);
  if (!valid.ok())
    return sendError(id, kToolError, valid.error());
  std::string path = argString(args, "path");
  valid = validatePath(path);
  if (!valid.ok())
    return sendError(id, kToolError, valid.error());
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  if (!dial.ok())
    return sendError(id, kToolError, dial.error());
  replyWith(
      *this, id, client.AddPathRoute(domain, path, *dial),
      formatText("\u2705 Added %s%s/* \u2192 %s", domain, path, upstream));
}

void MCPServer::handleRemovePathRoute(const RequestId& id,
                                      const json::Value& args) {
  std::string domain = argString(args, "domain");
  Status valid = validateDomain(domain);
  if (!valid.ok())
    return sendError(id, kToolError, valid.error());
  std::string path = argString(args, "path");
  valid = validatePath(path);
  if (!valid.ok())
    return sendError(id, kToolError, valid.error());
  replyWith(*this, id, client.RemovePathRoute(domain, path),
            formatText("\u2705 Removed %s%s/*", domain, path));
}

void MCPServer::handleAddWipEnvironment(const RequestId& id,
                                        const json::Value& args) {
  std::string project = argString(args, "project");
  std::int64_t port = portNumber(argNumber(args, "port"));
  std::string domain = reviewDomain();
  std::string path = formatText("/%s/wip", project);
  std::string upstream =
      formatText("%s:%d", kLoopbackHost, static_cast<long long>(port));
  replyWith(*this, id, client.AddPathRoute(domain, path, upstream),
            formatText("\u2705 Added WIP https://%s%s/* \u2192 %s", domain,
                       path, upstream));
}

namespace {

// Both header tools: domain first, then the header name, then the value.
void addHeaderTool(MCPServer& server, const RequestId& id,
                   const json::Value& args, bool request) {
  std::string domain = argString(args, "domain");
  Status valid = validateDomain(domain);
  if (!valid.ok())
    return server.sendError(id, kToolError, valid.error());
  std::string header = argString(args, "header");
  valid = validateHeaderName(header);
  if (!valid.ok())
    return server.sendError(id, kToolError, valid.error());
  std::string value = argString(args, "value");
  valid = validateHeaderValue(value);
  if (!valid.ok())
    return server.sendError(id, kToolError, valid.error());
  replyWith(server, id,
            request ? server.client.AddHeaderUp(domain, header, value)
                    : server.client.AddHeaderDown(domain, header, value),
            formatText(request ? "\u2705 Added request header %s: %s for %s"
                               : "\u2705 Added response header %s: %s for %s",
                       header, value, domain));
}

}  // namespace

void MCPServer::handleAddRequestHeader(const RequestId& id,
                                       const json::Value& args) {
  addHeaderTool(*this, id, args, true);
}

void MCPServer::handleAddResponseHeader(const RequestId& id,
                                        const json::Value& args) {
  addHeaderTool(*this, id, args, false);
}

void MCPServer::handleAddBasicAuth(const RequestId& id,
                                   const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string username = argString(args, "username");
  Status valid = validateUsername(username);
  if (!valid.ok())
    return sendError(id, kToolError, valid.error());
  std::string password = argString(args, "password");
  replyWith(*this, id, client.AddBasicAuth(domain, username, password),
            formatText("\u2705 Added basic auth for %s (user: %s)", domain,
                       username));
}

void MCPServer::handleRemoveBasicAuth(const RequestId& id,
                                      const json::Value& args) {
  std::string domain = argString(args, "domain");
  replyWith(*this, id, client.RemoveBasicAuth(domain),
            formatText("\u2705 Removed basic auth from %s", domain));
}

void MCPServer::handleAddFileServer(const RequestId& id,
                                    const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string root = argString(args, "root");
  bool browse = argBool(args, "browse");
  replyWith(*this, id, client.AddFileServer(domain, root, browse),
            formatText("\u2705 Added file server %s \u2192 %s (browse: %v)",
                       domain, root, browse));
}

void MCPServer::handleUpdateFileRoot(const RequestId& id,
                                     const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string root = argString(args, "root");
  replyWith(*this, id, client.UpdateFileServerRoot(domain, root),
            formatText("\u2705 Updated %s root \u2192 %s", domain, root));
}

}  // namespace routelark
