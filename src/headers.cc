#include "headers.h"

#include "format.h"
#include "validators.h"

namespace routelark {

namespace {

// {"handler":"headers", direction:{"set":{header:[value]}}}
json::Value headersHandler(const std::string& direction,
                           const std::string& header,
                           const std::string& value) {
  json::Array values;
  values.emplace_back(value);
  json::Value set = json::Value::object();
  set.set(header, json::Value(std::move(values)));
  json::Value ops = json::Value::object();
  ops.set("set", std::move(set));
  json::Value h = json::Value::object();
  h.set(keys::kHandler, keys::kHeaders);
  h.set(direction, std::move(ops));
  return h;
}

// Whether a handler is a proxy or a subroute that leads to one for `host`.
bool leadsToProxy(const json::Value& handler, const std::string& host) {
  if (isHandler(handler, keys::kReverseProxy))
    return true;
  if (!isHandler(handler, keys::kSubroute))
    return false;
  json::Value route = json::Value::object();
  json::Array handle;
  handle.push_back(handler);
  route.set(keys::kHandle, json::Value(std::move(handle)));
  return !siteHandlers(route, host, keys::kReverseProxy).empty();
}

ToolOutcome addHeaderTool(CaddyClient& client, const json::Value& args,
                          bool request) {
  std::string domain = argString(args, "domain");
  std::string header = argString(args, "header");
  std::string value = argString(args, "value");
  Status valid =
      firstRefusal(validateSiteDomain(domain), validateHeaderName(header),
                   validateHeaderValue(value));
  if (!valid.ok())
    return valid.takeError();
  Result<std::vector<std::string>> done =
      editSite(client, domain, [&](SiteHit& hit) {
        // Writing back an unchanged route would report a change that never
        // happened.
        if (!addHeaderToRoute(*hit.route, domain, header, value,
                              request ? "request" : "response"))
          return Status(Error{noReverseProxy(domain)});
        return okStatus();
      });
  if (!done.ok())
    return done.takeError();
  return formatText(request ? "\u2705 Added request header %s: %s for %s"
                            : "\u2705 Added response header %s: %s for %s",
                    header, value, domain) +
         alsoServes(*done);
}

}  // namespace

bool addHeaderToRoute(json::Value& route, const std::string& host,
                      const std::string& header, const std::string& value,
                      const std::string& direction) {
  json::Array* handle = arrayIn(route, keys::kHandle);
  if (handle == nullptr)
    return false;
  for (std::size_t i = 0; i < handle->size(); ++i) {
    if (!(*handle)[i].isObject() || !leadsToProxy((*handle)[i], host))
      continue;
    handle->insert(handle->begin() + static_cast<std::ptrdiff_t>(i),
                   headersHandler(direction, header, value));
    return true;
  }
  return false;
}

ToolOutcome handleAddRequestHeader(CaddyClient& client,
                                   const json::Value& args) {
  return addHeaderTool(client, args, true);
}

ToolOutcome handleAddResponseHeader(CaddyClient& client,
                                    const json::Value& args) {
  return addHeaderTool(client, args, false);
}

}  // namespace routelark
