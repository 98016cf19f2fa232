#include "handlers.h"

#include <cstdint>
#include <cstdlib>

#include "format.h"
#include "server.h"
#include "site_ops.h"
#include "tool_router.h"
#include "validators.h"
#include "whole_config.h"

namespace routelark {

namespace {

// The review domain used when REVIEW_DOMAIN is unset or empty.
constexpr const char* kDefaultReviewDomain = "wip.localhost";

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

}  // namespace

std::string reviewDomain() {
  const char* env = std::getenv("REVIEW_DOMAIN");
  return env && *env ? env : kDefaultReviewDomain;
}

// Whole-configuration tools, in their own module ----------------------------

ToolOutcome MCPServer::handleExportConfig(const json::Value& args) {
  return routelark::handleExportConfig(client, args);
}

ToolOutcome MCPServer::handleAdaptCaddyfile(const json::Value& args) {
  return routelark::handleAdaptCaddyfile(client, args);
}

ToolOutcome MCPServer::handleValidateConfig(const json::Value& args) {
  return routelark::handleValidateConfig(client, args);
}

ToolOutcome MCPServer::handleStopCaddy(const json::Value& args) {
  return routelark::handleStopCaddy(client, args);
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

ToolOutcome MCPServer::handleCaddyStatus(const json::Value& args) {
  return routelark::handleCaddyStatus(client, args);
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
