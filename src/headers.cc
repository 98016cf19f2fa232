#include "headers.h"

#include "client.h"
#include "site_ops.h"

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
  h.set(cfg::kHandler, cfg::kHeaders);
  h.set(direction, std::move(ops));
  return h;
}

}  // namespace

bool addHeaderToRoute(json::Value& route, const std::string& header,
                      const std::string& value, const std::string& direction) {
  json::Value* handle = route.find(cfg::kHandle);
  if (handle == nullptr || !handle->isArray())
    return false;
  json::Array& hs = handle->arr();
  for (std::size_t i = 0; i < hs.size(); ++i) {
    if (!isHandler(hs[i], cfg::kSubroute))
      continue;
    json::Value* inner = catchAllRoute(hs[i]);
    if (inner == nullptr)
      continue;
    bool proxies = false;
    for (const json::Value& h : (*inner)[cfg::kHandle].asArray()) {
      proxies = proxies || isHandler(h, cfg::kReverseProxy);
    }
    if (!proxies)
      continue;
    hs.insert(hs.begin() + static_cast<std::ptrdiff_t>(i),
              headersHandler(direction, header, value));
    return true;
  }
  return false;
}

namespace {

Status addHeader(CaddyClient& c, const std::string& domain,
                 const std::string& header, const std::string& value,
                 const std::string& direction) {
  return editProxiedSite(c, domain, [&](json::Value& route) {
    return addHeaderToRoute(route, header, value, direction);
  });
}

}  // namespace

Status CaddyClient::AddHeaderUp(const std::string& domain,
                                const std::string& header,
                                const std::string& value) {
  return addHeader(*this, domain, header, value, "request");
}

Status CaddyClient::AddHeaderDown(const std::string& domain,
                                  const std::string& header,
                                  const std::string& value) {
  return addHeader(*this, domain, header, value, "response");
}

}  // namespace routelark
