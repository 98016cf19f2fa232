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

namespace {

// The review domain used when REVIEW_DOMAIN is unset or empty.
constexpr const char* kDefaultReviewDomain = "wip.localhost";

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

// The first refusal among the checks of a handler's arguments, given in the
// order the tool checks them (validators have no effects, so all may run).
template <class... Checks>
Status firstRefusal(const Checks&... checks) {
  Status out = okStatus();
  ((out.ok() && !checks.ok() ? (void)(out = Error{checks.error()}) : (void)0),
   ...);
  return out;
}

// The end of most handlers: the operation's error, or the success text.
ToolOutcome statusOutcome(Status status, ToolText successText) {
  if (!status.ok())
    return status.takeError();
  return successText;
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

void MCPServer::sendOutcome(const RequestId& id, ToolOutcome outcome) {
  if (!outcome.ok())
    return sendError(id, kToolError, outcome.error());
  sendTextResult(id, std::move(*outcome));
}

// Whole-configuration tools ---------------------------------------------------

ToolOutcome MCPServer::handleExportConfig(const json::Value&) {
  // The answer's bytes; the reply writer shows them indented.
  Result<std::string> answer = client.GetConfigText();
  if (!answer.ok())
    return answer.takeError();
  return ToolText::indentedAnswer(std::move(*answer));
}

ToolOutcome MCPServer::handleAdaptCaddyfile(const json::Value& args) {
  std::string caddyfile = argString(args, "caddyfile");
  Result<json::Value> adapted = client.AdaptCaddyfile(caddyfile);
  if (!adapted.ok())
    return adapted.takeError();
  return json::toIndented(*adapted);
}

ToolOutcome MCPServer::handleValidateConfig(const json::Value& args) {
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
  return statusOutcome(client.ValidateConfig(*config),
                       "\u2705 Configuration is valid");
}

ToolOutcome MCPServer::handleStopCaddy(const json::Value&) {
  return statusOutcome(client.Stop(), "\u2705 Caddy stopped");
}

// Site inspection -------------------------------------------------------------

ToolOutcome MCPServer::handleListSites(const json::Value&) {
  Result<std::vector<SiteRecord>> sites = client.ListSites();
  if (!sites.ok())
    return sites.takeError();
  return siteListText(*sites);
}

ToolOutcome MCPServer::handleGetSite(const json::Value& args) {
  Result<SiteRecord> site = client.GetSite(argString(args, "domain"));
  if (!site.ok())
    return site.takeError();
  return siteText(*site);
}

ToolOutcome MCPServer::handleCaddyStatus(const json::Value&) {
  // A failure is this tool's answer too: a text result, not a tool error.
  return statusText(client.ListSites());
}

// Site editing ----------------------------------------------------------------

ToolOutcome MCPServer::handleAddSite(const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  Status valid = firstRefusal(validateDomain(domain), dial);
  if (!valid.ok())
    return valid.takeError();
  return statusOutcome(
      client.AddSite(domain, *dial),
      formatText("\u2705 Added %s \u2192 %s", domain, upstream));
}

ToolOutcome MCPServer::handleRemoveSite(const json::Value& args) {
  std::string domain = argString(args, "domain");
  return statusOutcome(client.RemoveSite(domain),
                       formatText("\u2705 Removed %s", domain));
}

ToolOutcome MCPServer::handleUpdateUpstream(const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  if (!dial.ok())
    return dial.takeError();
  return statusOutcome(
      client.UpdateUpstream(domain, *dial),
      formatText("\u2705 Updated %s \u2192 %s", domain, upstream));
}

ToolOutcome MCPServer::handleAddPathRoute(const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string path = argString(args, "path");
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  Status valid = firstRefusal(validateDomain(domain), validatePath(path), dial);
  if (!valid.ok())
    return valid.takeError();
  return statusOutcome(
      client.AddPathRoute(domain, path, *dial),
      formatText("\u2705 Added %s%s/* \u2192 %s", domain, path, upstream));
}

ToolOutcome MCPServer::handleRemovePathRoute(const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string path = argString(args, "path");
  Status valid = firstRefusal(validateDomain(domain), validatePath(path));
  if (!valid.ok())
    return valid.takeError();
  return statusOutcome(client.RemovePathRoute(domain, path),
                       formatText("\u2705 Removed %s%s/*", domain, path));
}

ToolOutcome MCPServer::handleAddWipEnvironment(const json::Value& args) {
  std::string project = argString(args, "project");
  std::int64_t port = portNumber(argNumber(args, "port"));
  std::string domain = reviewDomain();
  std::string path = formatText("/%s/wip", project);
  std::string upstream =
      formatText("%s:%d", kLoopbackHost, static_cast<long long>(port));
  return statusOutcome(client.AddPathRoute(domain, path, upstream),
                       formatText("\u2705 Added WIP https://%s%s/* \u2192 %s",
                                  domain, path, upstream));
}

namespace {

// Both header tools: domain first, then the header name, then the value.
ToolOutcome addHeaderTool(CaddyClient& client, const json::Value& args,
                          bool request) {
  std::string domain = argString(args, "domain");
  std::string header = argString(args, "header");
  std::string value = argString(args, "value");
  Status valid =
      firstRefusal(validateDomain(domain), validateHeaderName(header),
                   validateHeaderValue(value));
  if (!valid.ok())
    return valid.takeError();
  return statusOutcome(
      request ? client.AddHeaderUp(domain, header, value)
              : client.AddHeaderDown(domain, header, value),
      formatText(request ? "\u2705 Added request header %s: %s for %s"
                         : "\u2705 Added response header %s: %s for %s",
                 header, value, domain));
}

}  // namespace

ToolOutcome MCPServer::handleAddRequestHeader(const json::Value& args) {
  return addHeaderTool(client, args, true);
}

ToolOutcome MCPServer::handleAddResponseHeader(const json::Value& args) {
  return addHeaderTool(client, args, false);
}

ToolOutcome MCPServer::handleAddBasicAuth(const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string username = argString(args, "username");
  Status valid = validateUsername(username);
  if (!valid.ok())
    return valid.takeError();
  std::string password = argString(args, "password");
  return statusOutcome(client.AddBasicAuth(domain, username, password),
                       formatText("\u2705 Added basic auth for %s (user: %s)",
                                  domain, username));
}

ToolOutcome MCPServer::handleRemoveBasicAuth(const json::Value& args) {
  std::string domain = argString(args, "domain");
  return statusOutcome(client.RemoveBasicAuth(domain),
                       formatText("\u2705 Removed basic auth from %s", domain));
}

ToolOutcome MCPServer::handleAddFileServer(const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string root = argString(args, "root");
  bool browse = argBool(args, "browse");
  return statusOutcome(
      client.AddFileServer(domain, root, browse),
      formatText("\u2705 Added file server %s \u2192 %s (browse: %v)", domain,
                 root, browse));
}

ToolOutcome MCPServer::handleUpdateFileRoot(const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string root = argString(args, "root");
  return statusOutcome(
      client.UpdateFileServerRoot(domain, root),
      formatText("\u2705 Updated %s root \u2192 %s", domain, root));
}

}  // namespace routelark
