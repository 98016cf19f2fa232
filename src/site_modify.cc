#include "site_modify.h"

#include "client.h"
#include "format.h"
#include "site_ops.h"

namespace routelark {

json::Value reverseProxyHandler(const std::string& upstream) {
  json::Value dial = json::Value::object();
  dial.set("dial", upstream);
  json::Array ups;
  ups.push_back(std::move(dial));
  json::Value h = json::Value::object();
  h.set(cfg::kHandler, cfg::kReverseProxy);
  h.set("upstreams", json::Value(std::move(ups)));
  return h;
}

json::Value subrouteHandler(json::Array routes) {
  json::Value h = json::Value::object();
  h.set(cfg::kHandler, cfg::kSubroute);
  h.set(cfg::kRoutes, json::Value(std::move(routes)));
  return h;
}

namespace {

json::Value hostMatch(const std::string& domain) {
  json::Array hosts;
  hosts.emplace_back(domain);
  json::Value entry = json::Value::object();
  entry.set(cfg::kHost, json::Value(std::move(hosts)));
  json::Array match;
  match.push_back(std::move(entry));
  return json::Value(std::move(match));
}

json::Value routeWith(json::Array handle) {
  json::Value r = json::Value::object();
  r.set(cfg::kHandle, json::Value(std::move(handle)));
  return r;
}

}  // namespace

json::Value siteRoute(const std::string& domain, json::Array handle) {
  json::Value route = routeWith(std::move(handle));
  route.set(cfg::kMatch, hostMatch(domain));
  route.set("terminal", true);
  return route;
}

json::Value canonicalSiteRoute(const std::string& domain,
                               const std::string& upstream) {
  json::Array innerHandle;
  innerHandle.push_back(reverseProxyHandler(upstream));
  json::Array inner;
  inner.push_back(routeWith(std::move(innerHandle)));
  json::Array handle;
  handle.push_back(subrouteHandler(std::move(inner)));
  return siteRoute(domain, std::move(handle));
}

bool updateUpstreamInRoute(json::Value& route, const std::string& upstream) {
  json::Value* handle = route.find(cfg::kHandle);
  if (handle == nullptr || !handle->isArray())
    return false;
  json::Value replacement = reverseProxyHandler(upstream)["upstreams"];
  for (json::Value& h : handle->arr()) {
    if (isHandler(h, cfg::kReverseProxy)) {
      h.set("upstreams", replacement);
      return true;
    }
    if (!isHandler(h, cfg::kSubroute))
      continue;
    json::Value* routes = h.find(cfg::kRoutes);
    if (routes == nullptr || !routes->isArray())
      continue;
    for (json::Value& inner : routes->arr()) {
      json::Value* ih = inner.find(cfg::kHandle);
      if (ih == nullptr || !ih->isArray())
        continue;
      for (json::Value& h2 : ih->arr()) {
        if (isHandler(h2, cfg::kReverseProxy)) {
          h2.set("upstreams", replacement);
          return true;
        }
      }
    }
  }
  return false;
}

Status CaddyClient::writeRoutes(const std::string& server,
                                const json::Value& routes,
                                std::string_view etag) {
  return SetConfig(routesPath(server), routes, etag);
}

Status CaddyClient::placeNewSite(json::Value route) {
  // A failed fetch only means there is no server entry to try.
  Result<Snapshot> tree = GetConfig();
  std::string treeEtag;
  if (tree.ok()) {
    treeEtag = tree->etag;
    const json::Value& servers = tree->value["apps"]["http"]["servers"];
    for (const json::Member& server : servers.asObject()) {
      Result<Snapshot> routes = GetConfigAtPath(routesPath(server.key));
      if (!routes.ok() || routes->value.isNull())
        continue;
      json::Value arr = routes->value.isArray() ? std::move(routes->value)
                                                : json::Value::array();
      arr.arr().push_back(std::move(route));
      return SetConfig(routesPath(server.key), arr, routes->etag);
    }
  }
  json::Array fresh;
  fresh.push_back(std::move(route));
  return SetConfig(routesPath("srv0"), json::Value(std::move(fresh)), treeEtag);
}

Status CaddyClient::AddSite(const std::string& domain,
                            const std::string& upstream) {
  return placeNewSite(canonicalSiteRoute(domain, upstream));
}

Status CaddyClient::RemoveSite(const std::string& domain) {
  Result<Snapshot> cfg = GetConfig();
  if (!cfg.ok())
    return Error{cfg.error()};
  std::optional<Status> result;
  forEachServer(cfg->value,
                [&](const std::string& server, json::Value& routes) {
                  json::Array& all = routes.arr();
                  bool any = false;
                  for (const json::Value& r : all)
                    any = any || isSiteRoute(r, domain);
                  if (!any)
                    return false;
                  json::Array kept;
                  for (json::Value& r : all) {
                    if (!isSiteRoute(r, domain))
                      kept.push_back(std::move(r));
                  }
                  json::Value out;
                  if (!kept.empty())
                    out = json::Value(std::move(kept));
                  result = writeRoutes(server, out, cfg->etag);
                  return true;
                });
  if (!result)
    return Error{formatText("site not found: %s", domain)};
  return std::move(*result);
}

Status CaddyClient::UpdateUpstream(const std::string& domain,
                                   const std::string& upstream) {
  return editSite(*this, domain, anySiteRoute,
                  formatText("site not found: %s", domain), [&](SiteHit& hit) {
                    // Writing back an unchanged route would report a change
                    // that never happened.
                    if (!updateUpstreamInRoute(*hit.route, upstream))
                      return Status(Error{formatText(
                          "no reverse proxy found for: %s", domain)});
                    return okStatus();
                  });
}

}  // namespace routelark
