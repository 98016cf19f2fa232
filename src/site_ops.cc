#include "site_ops.h"

#include "format.h"

namespace routelark {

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
  for (const json::Value& entry : route[cfg::kMatch].asArray()) {
    const json::Array& hosts = entry[cfg::kHost].asArray();
    if (!hosts.empty() && hosts[0].asString() == domain)
      return true;
  }
  return false;
}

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

std::size_t catchAllIndex(const json::Array& routes) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].isObject() && routes[i].find(cfg::kMatch) == nullptr)
      return i;
  }
  return routes.size();
}

void insertBeforeCatchAll(json::Array& routes, json::Value route) {
  routes.insert(
      routes.begin() + static_cast<std::ptrdiff_t>(catchAllIndex(routes)),
      std::move(route));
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

void setArrayOrNull(json::Value& route, std::string_view member,
                    json::Array items) {
  if (items.empty()) {
    route.set(member, json::Value());
  } else {
    route.set(member, json::Value(std::move(items)));
  }
}

// Inspection ---------------------------------------------------------------

std::vector<SiteRecord> extractSitesFromConfig(const json::Value& config) {
  std::vector<SiteRecord> out;
  const json::Value& servers = config["apps"]["http"]["servers"];
  for (const json::Member& server : servers.asObject()) {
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

// Calls fn(handler) for each handler object of the route and of every route
// of its subroute handlers, one level down; stops when fn returns true.
template <class Fn>
bool anyHandlerTwoLevels(const json::Value& route, Fn fn) {
  for (const json::Value& h : route[cfg::kHandle].asArray()) {
    if (!h.isObject())
      continue;
    if (fn(h))
      return true;
    if (!isHandler(h, cfg::kSubroute))
      continue;
    for (const json::Value& inner : h[cfg::kRoutes].asArray()) {
      for (const json::Value& h2 : inner[cfg::kHandle].asArray()) {
        if (h2.isObject() && fn(h2))
          return true;
      }
    }
  }
  return false;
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
    return Error{cfg.error()};
  return extractSitesFromConfig(cfg->value);
}

Result<SiteRecord> CaddyClient::GetSite(const std::string& domain) {
  Result<Snapshot> cfg = GetConfig();
  if (!cfg.ok())
    return Error{cfg.error()};
  std::optional<SiteHit> hit = findSite(cfg->value, domain);
  if (!hit)
    return Error{formatText("site not found: %s", domain)};
  SiteRecord rec;
  rec.domain = domain;
  rec.server = hit->server;
  rec.handlers = extractHandlers(*hit->route);
  rec.upstreams = extractUpstreams(*hit->route);
  rec.hasAuth = hasBasicAuth(*hit->route);
  rec.route = std::move(*hit->route);
  return rec;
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
