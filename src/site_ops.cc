#include "site_ops.h"

#include <utility>

#include "format.h"

namespace routelark {

namespace {

std::string encodePathSegment(std::string_view segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                      c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::size_t catchAllIndex(const json::Array& routes) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].isObject() && routes[i].find(cfg::kMatch) == nullptr)
      return i;
  }
  return routes.size();
}

std::size_t innerSubrouteIndex(const json::Value& route) {
  const json::Array& handle = route[cfg::kHandle].asArray();
  for (std::size_t i = 0; i < handle.size(); ++i) {
    if (isHandler(handle[i], cfg::kSubroute) &&
        !handle[i][cfg::kRoutes].asArray().empty()) {
      return i;
    }
  }
  return std::string::npos;
}

}  // namespace

bool isHandler(const json::Value& v, std::string_view kind) {
  const json::Value* h = v.find(cfg::kHandler);
  return h != nullptr && h->isString() && h->asString() == kind;
}

const json::Value* firstHandler(const json::Value& route,
                                std::string_view kind) {
  for (const json::Value& h : route[cfg::kHandle].asArray()) {
    if (isHandler(h, kind))
      return &h;
  }
  return nullptr;
}

json::Value* firstHandler(json::Value& route, std::string_view kind) {
  return const_cast<json::Value*>(
      firstHandler(static_cast<const json::Value&>(route), kind));
}

bool isSiteRoute(const json::Value& route, std::string_view domain) {
  // Most routes of a large configuration are not built yet, and their bytes
  // show they are not the site. Not for the empty domain: a host that is no
  // string reads as "" too.
  if (!domain.empty() && !json::mayHoldString(route, domain))
    return false;
  for (const json::Value& entry : route[cfg::kMatch].asArray()) {
    const json::Array& hosts = entry[cfg::kHost].asArray();
    if (!hosts.empty() && hosts[0].asString() == domain)
      return true;
  }
  return false;
}

Result<std::string> routesPath(std::string_view server) {
  // Caddy decodes the path before splitting it at "/", and its router
  // redirects paths with "." or ".." segments (and an empty one) elsewhere;
  // escaping cannot help these names.
  if (server.find('/') != std::string_view::npos || server == "." ||
      server == ".." || server.empty()) {
    return Error{formatText(
        "server name \"%s\" cannot be edited through Caddy's admin API: a "
        "name holding \"/\", and the names \".\", \"..\" and \"\", have no "
        "configuration path",
        server)};
  }
  return "apps/http/servers/" + encodePathSegment(server) + "/routes";
}

void insertBeforeCatchAll(json::Array& routes, json::Value route) {
  routes.insert(
      routes.begin() + static_cast<std::ptrdiff_t>(catchAllIndex(routes)),
      std::move(route));
}

std::string siteNotFound(std::string_view domain) {
  return formatText("site not found: %s", domain);
}

std::string noReverseProxy(std::string_view domain) {
  return formatText("no reverse proxy found for: %s", domain);
}

std::optional<SiteHit> findSite(json::Value& tree, std::string_view domain) {
  return findSite(tree, domain, anySiteRoute);
}

const json::Value* catchAllRoute(const json::Value& subroute) {
  const json::Array& routes = subroute[cfg::kRoutes].asArray();
  for (const json::Value& r : routes) {
    if (r.isObject() && r.find(cfg::kMatch) == nullptr)
      return &r;
  }
  return routes.empty() ? nullptr : &routes.front();
}

json::Value* catchAllRoute(json::Value& subroute) {
  return const_cast<json::Value*>(
      catchAllRoute(static_cast<const json::Value&>(subroute)));
}

const json::Value* innerRoute(const json::Value& route) {
  std::size_t i = innerSubrouteIndex(route);
  if (i == std::string::npos)
    return nullptr;
  return catchAllRoute(route[cfg::kHandle].asArray()[i]);
}

json::Value* innerRoute(json::Value& route) {
  return const_cast<json::Value*>(
      innerRoute(static_cast<const json::Value&>(route)));
}

json::Array& handleArray(json::Value& route) {
  json::Value* h = route.find(cfg::kHandle);
  if (h == nullptr || !h->isArray()) {
    h = &route.set(cfg::kHandle, json::Value::array());
  }
  return h->arr();
}

// Shapes --------------------------------------------------------------------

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

json::Value handleRoute(json::Array handle) {
  json::Value r = json::Value::object();
  r.set(cfg::kHandle, json::Value(std::move(handle)));
  return r;
}

json::Value proxySubroute(const std::string& upstream) {
  json::Array handle;
  handle.push_back(reverseProxyHandler(upstream));
  json::Array routes;
  routes.push_back(handleRoute(std::move(handle)));
  return subrouteHandler(std::move(routes));
}

json::Value siteRoute(const std::string& domain, json::Array handle) {
  json::Array hosts;
  hosts.emplace_back(domain);
  json::Value entry = json::Value::object();
  entry.set(cfg::kHost, json::Value(std::move(hosts)));
  json::Array match;
  match.push_back(std::move(entry));
  json::Value route = handleRoute(std::move(handle));
  route.set(cfg::kMatch, json::Value(std::move(match)));
  route.set("terminal", true);
  return route;
}

// Write-back ---------------------------------------------------------------

Status CaddyClient::writeRoutes(const std::string& server,
                                const json::Value& routes,
                                std::string_view etag) {
  Result<std::string> path = routesPath(server);
  if (!path.ok())
    return path.takeError();
  return SetConfig(*path, routes, etag);
}

namespace {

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
    return r.takeError();
  if (r->status == 200)
    return okStatus();
  if (!(t.readNull && !t.guard.empty() && keyExists(*r, url)))
    return Error{apiError(*r)};
  r = c.doRequest("PATCH", url, &body, "application/json", t.guard);
  if (!r.ok())
    return r.takeError();
  if (r->status != 200)
    return Error{apiError(*r)};
  return okStatus();
}

}  // namespace

Status CaddyClient::placeNewSite(json::Value route) {
  // Nothing is written on a failed read: a failure is no proof of absence,
  // and a write on a guess could replace every route of a server.
  Result<Snapshot> tree = GetConfig();
  if (!tree.ok())
    return tree.takeError();
  std::optional<Target> first;
  const json::Value* servers = serversIn(std::as_const(tree->value));
  const json::Object none;
  for (const json::Member& server : servers ? servers->asObject() : none) {
    Result<std::string> path = routesPath(server.key);
    if (!path.ok())
      return path.takeError();
    Result<Snapshot> routes = GetConfigAtPath(*path);
    if (!routes.ok())
      return routes.takeError();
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

// Inspection ---------------------------------------------------------------

std::vector<SiteRecord> extractSitesFromConfig(const json::Value& config) {
  std::vector<SiteRecord> out;
  const json::Value* servers = serversIn(config);
  if (servers == nullptr)
    return out;
  for (const json::Member& server : servers->asObject()) {
    for (const json::Value& route : server.value[cfg::kRoutes].asArray()) {
      if (!route.isObject())
        continue;
      for (const json::Value& entry : route[cfg::kMatch].asArray()) {
        const json::Array& hosts = entry[cfg::kHost].asArray();
        if (hosts.empty())
          continue;
        SiteRecord rec;
        rec.domain = hosts[0].asString();
        rec.server = server.key;
        rec.route = route;
        out.push_back(std::move(rec));
      }
    }
  }
  return out;
}

json::Array extractHandlers(const json::Value& route) {
  json::Array out;
  for (const json::Value& h : route[cfg::kHandle].asArray()) {
    if (h.isObject())
      out.push_back(h);
  }
  return out;
}

namespace {

void collectDials(const json::Value& proxy, std::vector<std::string>& out) {
  for (const json::Value& up : proxy["upstreams"].asArray()) {
    const std::string& dial = up["dial"].asString();
    if (!dial.empty())
      out.push_back(dial);
  }
}

}  // namespace

std::vector<std::string> extractUpstreams(const json::Value& route) {
  std::vector<std::string> out;
  anyHandlerTwoLevels(route, [&](const json::Value& h) {
    if (isHandler(h, cfg::kReverseProxy))
      collectDials(h, out);
    return false;
  });
  return out;
}

bool hasBasicAuth(const json::Value& route) {
  return anyHandlerTwoLevels(route, [](const json::Value& h) {
    return isHandler(h, cfg::kAuthentication);
  });
}

Result<std::vector<SiteRecord>> CaddyClient::ListSites() {
  Result<Snapshot> cfg = GetConfig();
  if (!cfg.ok())
    return cfg.takeError();
  return extractSitesFromConfig(cfg->value);
}

namespace {

// The current tree's first site route of `domain`, with its server's name.
Result<SiteRecord> fetchSite(CaddyClient& client, const std::string& domain) {
  Result<Snapshot> cfg = client.GetConfig();
  if (!cfg.ok())
    return cfg.takeError();
  std::optional<SiteHit> hit = findSite(cfg->value, domain);
  if (!hit)
    return Error{siteNotFound(domain)};
  SiteRecord rec;
  rec.domain = domain;
  rec.server = hit->server;
  rec.route = std::move(*hit->route);
  return rec;
}

}  // namespace

Result<SiteRecord> CaddyClient::GetSite(const std::string& domain) {
  Result<SiteRecord> rec = fetchSite(*this, domain);
  if (!rec.ok())
    return rec;
  rec->handlers = extractHandlers(rec->route);
  rec->upstreams = extractUpstreams(rec->route);
  rec->hasAuth = hasBasicAuth(rec->route);
  return rec;
}

Result<json::Value> CaddyClient::GetSiteRoutes(const std::string& domain) {
  Result<SiteRecord> rec = fetchSite(*this, domain);
  if (!rec.ok())
    return rec.takeError();
  return std::move(rec->route);
}

std::string siteListText(const std::vector<SiteRecord>& sites) {
  if (sites.empty())
    return "No sites configured\n";
  std::string out;
  for (const SiteRecord& s : sites) {
    out += formatText("\U0001F4CD %s\n", s.domain);
    std::vector<std::string> ups = extractUpstreams(s.route);
    if (!ups.empty())
      out += formatText("   \u2192 %v\n", ups);
    if (hasBasicAuth(s.route))
      out += "   \U0001F512 Auth enabled\n";
    out += "\n";
  }
  return out;
}

std::string siteText(const SiteRecord& site) {
  json::Value handlers;
  if (!site.handlers.empty())
    handlers = json::Value(site.handlers);
  return formatText(
      "Domain: %s\nServer: %s\nUpstreams: %v\nAuth: %v\nHandlers: %s\n",
      site.domain, site.server, site.upstreams, site.hasAuth,
      json::toIndented(handlers));
}

std::string statusText(const Result<std::vector<SiteRecord>>& sites) {
  if (!sites.ok())
    return formatText("\u274C Caddy unreachable: %v", sites.error());
  return formatText("\u2705 Caddy running (%d sites configured)",
                    sites->size());
}

}  // namespace routelark
