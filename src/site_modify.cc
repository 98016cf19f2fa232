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
  Result<std::string> path = routesPath(server);
  if (!path.ok())
    return Error{path.error()};
  return SetConfig(*path, routes, etag);
}

namespace {

std::string refusal(const Response& r) {
  return formatText("API error %d: %s", r.status, r.body);
}

// Caddy refuses a PUT onto an existing member: 2.6 with 500 naming the
// (decoded) path it was sent, newer releases with 409.
bool keyExists(const Response& r, const std::string& server) {
  if (r.status == 409)
    return true;
  std::string named =
      "[/config/apps/http/servers/" + server + "/routes] key already exists";
  return r.status == 500 && r.body.find(named) != std::string::npos;
}

// The server entry that receives the new site.
struct Target {
  std::string server;
  std::string path;
  std::string guard;      // the If-Match of the write; empty: none
  bool readNull = false;  // its routes read answered JSON null with an ETag
};

// A routes read's ETag names the decoded path, and Caddy splits If-Match at
// white space: for a name that needs escaping the tree's ETag guards instead.
std::string guardFor(const std::string& server, const std::string& readEtag,
                     const std::string& treeEtag) {
  bool plain = encodePathSegment(server) == server;
  return plain && !readEtag.empty() ? readEtag : treeEtag;
}

// Creates the target's routes as [route]: a PUT, which Caddy never lets
// replace a member. A routes read that answered null may have met an
// explicit "routes": null (what remove_site leaves); that null holds nothing
// to lose and is replaced under the same guard.
Status createRoutes(CaddyClient& c, const Target& t, json::Value route) {
  json::Array fresh;
  fresh.push_back(std::move(route));
  std::string body = json::toCompact(json::Value(std::move(fresh)));
  std::string url = "/config/" + t.path;
  Result<Response> r =
      c.doRequest("PUT", url, &body, "application/json", t.guard);
  if (!r.ok())
    return Error{r.error()};
  if (r->status == 200)
    return okStatus();
  if (!(t.readNull && !t.guard.empty() && keyExists(*r, t.server)))
    return Error{refusal(*r)};
  r = c.doRequest("PATCH", url, &body, "application/json", t.guard);
  if (!r.ok())
    return Error{r.error()};
  if (r->status != 200)
    return Error{refusal(*r)};
  return okStatus();
}

}  // namespace

Status CaddyClient::placeNewSite(json::Value route) {
  // Nothing is written on a failed read: a failure is no proof of absence,
  // and a write on a guess could replace every route of a server.
  Result<Snapshot> tree = GetConfig();
  if (!tree.ok())
    return Error{tree.error()};
  std::optional<Target> first;
  const json::Value& servers = tree->value["apps"]["http"]["servers"];
  for (const json::Member& server : servers.asObject()) {
    Result<std::string> path = routesPath(server.key);
    if (!path.ok())
      return Error{path.error()};
    Result<Snapshot> routes = GetConfigAtPath(*path);
    if (!routes.ok())
      return Error{routes.error()};
    std::string guard = guardFor(server.key, routes->etag, tree->etag);
    if (routes->value.isNull()) {
      if (!first) {
        first = Target{server.key, *path, guard, !routes->etag.empty()};
      }
      continue;
    }
    json::Value arr = routes->value.isArray() ? std::move(routes->value)
                                              : json::Value::array();
    insertBeforeCatchAll(arr.arr(), std::move(route));
    return SetConfig(*path, arr, guard);
  }
  if (!first) {
    // No server entry at all: Caddy's own first name.
    first = Target{"srv0", routesPath("srv0").value(), tree->etag, false};
  }
  return createRoutes(*this, *first, std::move(route));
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
