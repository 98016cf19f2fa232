#include "site_model.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "ascii.h"
#include "format.h"

namespace routelark {

namespace {

std::string encodePathSegment(std::string_view segment) {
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
      appendHexByte(out, c, HexCase::kUpper);
    }
  }
  return out;
}

// A request path that a path pattern takes: its stars and classes filled
// with one letter. Empty when the pattern takes every path or none can be
// made.
std::string samplePath(std::string_view pattern) {
  if (pattern.empty() || pattern == "*" ||
      pattern.find('{') != std::string_view::npos ||
      pattern.find('%') != std::string_view::npos)
    return "";
  std::string s;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' || c == '?') {
      s += 'x';
    } else if (c == '[') {
      std::size_t end = pattern.find(']', i + 1);
      if (end == std::string_view::npos || end == i + 1)
        return "";
      s += pattern[i + 1] == '^' ? '~' : pattern[i + 1];
      i = end;
    } else if (c == '\\' && i + 1 < pattern.size()) {
      s += pattern[++i];
    } else {
      s += c;
    }
  }
  if (!s.starts_with("/"))
    s.insert(0, "/");
  return pathMatches(pattern, s) ? s : "";
}

constexpr std::size_t kMaxProbes = 64;

// The sample paths of a match entry's path patterns, those under "not"
// included: the paths on both sides of every pattern.
void samplesOf(const json::Value& entry, std::vector<std::string>& out) {
  for (const json::Value& p : entry[keys::kPath].asArray()) {
    std::string s = samplePath(p.asString());
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end())
      out.push_back(std::move(s));
  }
  const json::Value& negated = entry["not"];
  if (negated.isObject())
    samplesOf(negated, out);
  for (const json::Value& set : negated.asArray()) samplesOf(set, out);
}

// Whether some request of the host may enter the route, whatever its path,
// method and headers.
bool mayTakeHost(const json::Value& route, const Request& anyOfHost) {
  return matchRoute(route, anyOfHost, nullptr) != Match::kNo;
}

Request anyRequestOf(std::string_view name) {
  Request r = requestFor(name, "/");
  r.plain = false;
  r.pathUnknownBecause = "path";
  return r;
}

}  // namespace

bool isSiteProxy(const json::Value& h) {
  return isHandler(h, keys::kReverseProxy) && !isGateProxy(h);
}

bool namesHost(const json::Value& route, std::string_view name,
               MatchRules rules) {
  for (const json::Value& entry : route[keys::kMatch].asArray()) {
    for (const json::Value& h : entry[keys::kHost].asArray()) {
      if (sameName(h.asString(), name, rules))
        return true;
    }
  }
  return false;
}

Request Site::request(const SitePlace& place, std::string_view path,
                      bool anyRequest) const {
  Request r = requestFor(name, path, rules);
  r.https = place.https;
  r.plain = !anyRequest;
  r.otherHost = otherHost;
  r.hosts = hosts.get();
  return r;
}

std::vector<Chain> Site::chains(const SitePlace& place, std::string_view path,
                                bool anyRequest) const {
  return resolveAll(*place.routes, request(place, path, anyRequest), 64,
                    place.only ? &*place.only : nullptr);
}

std::vector<std::string> Site::probes(const SitePlace& place) const {
  std::vector<std::string> out{"/"};
  Request req = request(place, "/", true);
  req.pathUnknownBecause = "path";
  forEachRoute(
      *place.routes,
      [&](const RouteAt& at) {
        if (out.size() >= kMaxProbes ||
            (at.depth == 0 && surelyMisses(at.route, req)))
          return false;
        if (!mayTakeHost(at.route, req))
          return false;
        for (const json::Value& entry : at.route[keys::kMatch].asArray())
          samplesOf(entry, out);
        return true;
      },
      place.only ? &*place.only : nullptr);
  if (out.size() > kMaxProbes)
    out.resize(kMaxProbes);
  return out;
}

bool Site::names(const json::Value& route) const {
  return namesHost(route, name, rules);
}

bool hostBound(const json::Value& route) {
  const json::Array& match = route[keys::kMatch].asArray();
  return !match.empty() &&
         std::all_of(match.begin(), match.end(), [](const json::Value& e) {
           return !e[keys::kHost].asArray().empty();
         });
}

const json::Value* Site::siteRouteOf(const Step& step) const {
  if (names(*step.route) && hostBound(*step.route))
    return step.route;
  for (auto r = step.outer.rbegin(); r != step.outer.rend(); ++r) {
    if (names(**r) && hostBound(**r))
      return *r;
  }
  return nullptr;
}

std::vector<json::Value*> Site::ownRoutes(
    std::optional<std::size_t> place) const {
  std::vector<json::Value*> out;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (place && *place != i)
      continue;
    const SitePlace& p = places[i];
    Request req = request(p, "/", true);
    req.pathUnknownBecause = "path";
    forEachRoute(*p.routes, [&](const RouteAt& at) {
      if ((at.depth == 0 && surelyMisses(at.route, req)) ||
          !mayTakeHost(at.route, req))
        return false;
      if (!names(at.route))
        return true;
      out.push_back(&at.route);
      return false;
    });
  }
  return out;
}

void Site::insertTop(std::size_t place, std::vector<std::size_t> at,
                     const json::Value& route) {
  if (at.empty())
    return;
  json::Value& routes = *places[place].routes;
  if (!routes.isArray())
    routes = json::Value::array();
  json::Array& list = routes.arr();
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  for (auto i = at.rbegin(); i != at.rend(); ++i) {
    std::size_t index = std::min(*i, list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), route);
  }
  touched[place] = true;
}

void Site::touch(std::size_t place, const json::Value* route) {
  touched[place] = true;
  if (route == nullptr)
    return;
  std::vector<std::string> more = otherNames(*route, name, rules);
  if (shared.empty()) {
    shared = std::move(more);
    return;
  }
  std::unordered_set<std::string> seen(shared.begin(), shared.end());
  for (std::string& n : more) {
    if (seen.insert(n).second)
      shared.push_back(std::move(n));
  }
}

namespace {

// Plain ASCII names compare alike under both rules.
bool plainName(std::string_view name) {
  return std::none_of(
             name.begin(), name.end(),
             [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
         foldCase(name).find("xn--") == std::string::npos;
}

std::optional<Site> findSiteUnder(json::Value& tree, std::string_view name,
                                  std::optional<MatchRules> rules,
                                  Reach reach) {
  json::Value* servers = serversIn(tree);
  if (servers == nullptr || name.empty())
    return std::nullopt;
  long httpPort = portOption(tree, "http_port", 80);
  long httpsPort = portOption(tree, "https_port", 443);
  Site site;
  site.name = std::string(name);
  bool plain = plainName(name);
  if (rules)
    site.rules = *rules;
  else if (!plain)
    site.rules = rulesOf(tree);
  Request any = anyRequestOf(name);
  any.rules = site.rules;
  bool named = false;
  for (json::MemberRef m : servers->members()) {
    json::Value* routes = m.value.find(keys::kRoutes);
    if (routes == nullptr || !routes->isArray())
      continue;
    bool found = false;
    forEachRoute(*routes, [&](const RouteAt& at) {
      if (found)
        return false;
      // Most routes of a large configuration are not built yet, and their
      // bytes show they do not name the domain.
      if (plain && at.depth == 0 && !json::mayHoldStringAnyCase(at.route, name))
        return false;
      // A route no request of the name enters serves none of it.
      if (!mayTakeHost(at.route, any))
        return false;
      found = namesHost(at.route, name, site.rules);
      return !found;
    });
    // An entry that never names it still serves it through a route for
    // every host.
    bool caught = !found && reach == Reach::kEveryEntry &&
                  std::any_of(routes->arr().begin(), routes->arr().end(),
                              [&](const json::Value& r) {
                                return !hostBound(r) && mayTakeHost(r, any);
                              });
    if (!found && !caught)
      continue;
    named = named || found;
    bool http = listensOn(m.value, httpPort) && !listensOn(m.value, httpsPort);
    site.places.push_back(SitePlace{m.key, routes, !http});
  }
  if (!named)
    return std::nullopt;
  site.touched.assign(site.places.size(), false);
  return site;
}

}  // namespace

std::optional<Site> findSite(json::Value& tree, std::string_view name,
                             Reach reach) {
  return findSiteUnder(tree, name, std::nullopt, reach);
}

std::string conversionDecides(json::Value& tree, std::string_view name) {
  if (plainName(name) || rulesOf(tree) == MatchRules::kCaddy26)
    return {};
  auto servers = [&](MatchRules rules) {
    std::vector<std::string> out;
    if (std::optional<Site> site =
            findSiteUnder(tree, name, rules, Reach::kNamed)) {
      for (const SitePlace& p : site->places) out.push_back(p.server);
    }
    return out;
  };
  if (servers(MatchRules::kCurrent) == servers(MatchRules::kCaddy26))
    return {};
  return formatText(
      "cannot tell whether the running Caddy serves %s: a host pattern of "
      "its configuration takes it only where Caddy converts Unicode host "
      "names to punycode (current versions do, 2.6 does not), which the "
      "configuration does not show; nothing was changed",
      name);
}

MatchRules rulesOf(json::Value& tree) {
  json::Value* servers = serversIn(tree);
  if (servers == nullptr)
    return MatchRules::kCurrent;
  bool older = false;
  for (json::MemberRef m : servers->members()) {
    json::Value* routes = m.value.find(keys::kRoutes);
    if (routes == nullptr || older)
      continue;
    forEachRoute(*routes, [&](const RouteAt& at) {
      for (const json::Value& entry : at.route[keys::kMatch].asArray()) {
        std::vector<std::string_view> hosts;
        for (const json::Value& h : entry[keys::kHost].asArray())
          hosts.push_back(h.asString());
        older = older || refusedWhenConverted(hosts);
      }
      return !older;
    });
  }
  return older ? MatchRules::kCaddy26 : MatchRules::kCurrent;
}

std::vector<std::string> otherNames(const json::Value& route,
                                    std::string_view name, MatchRules rules) {
  std::vector<std::string> out;
  // Each name once, as Caddy tells names apart.
  std::unordered_set<std::string> seen{hostKey(name, rules)};
  for (const json::Value& entry : route[keys::kMatch].asArray()) {
    for (const json::Value& h : entry[keys::kHost].asArray()) {
      const std::string& n = h.asString();
      if (!n.empty() && seen.insert(hostKey(n, rules)).second)
        out.push_back(n);
    }
  }
  return out;
}

std::string alsoServes(const std::vector<std::string>& names) {
  if (names.empty())
    return "";
  std::string out = " (also serves: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += (i > 0 ? ", " : "") + names[i];
  }
  return out + ")";
}

std::string describeMatch(const json::Value& route) {
  std::string out;
  for (const json::Value& entry : route[keys::kMatch].asArray()) {
    for (const json::Member& m : entry.asObject()) {
      if (m.key == keys::kHost)
        continue;
      std::string part;
      if (m.key == keys::kPath) {
        for (const json::Value& p : m.value.asArray()) {
          part += (part.empty() ? "" : " ") + p.asString();
        }
      } else {
        part = m.key + " matcher";
      }
      if (!part.empty())
        out += (out.empty() ? "" : ", ") + part;
    }
  }
  return out;
}

std::string partOf(const Step& step) {
  std::string own = describeMatch(*step.route);
  for (auto r = step.outer.rbegin(); own.empty() && r != step.outer.rend(); ++r)
    own = describeMatch(**r);
  return own;
}

std::string siteNotFound(std::string_view domain) {
  return formatText("site not found: %s", domain);
}

std::string noReverseProxy(std::string_view domain) {
  return formatText("no reverse proxy found for: %s", domain);
}

std::string dependsOnMatcher(std::string_view domain, std::string_view path,
                             std::string_view matcher) {
  return formatText(
      "cannot tell which handlers Caddy runs for https://%s%s: that depends "
      "on a %s matcher; nothing was changed",
      domain, path, matcher);
}

// Writing -------------------------------------------------------------------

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

Status writeRoutes(CaddyClient& client, const std::string& server,
                   const json::Value& routes, std::string_view etag) {
  Result<std::string> path = routesPath(server);
  if (!path.ok())
    return path.takeError();
  return client.SetConfig(*path, routes, etag);
}

Status writeSite(CaddyClient& client, Snapshot& tree, const Site& site) {
  std::size_t count = 0, last = 0;
  for (std::size_t i = 0; i < site.touched.size(); ++i) {
    if (site.touched[i]) {
      ++count;
      last = i;
    }
  }
  // An edit that found nothing to change writes its entry back as it was,
  // so Caddy's answer still stands behind the reply.
  if (count <= 1) {
    const SitePlace& p = site.places[last];
    return writeRoutes(client, p.server, *p.routes, tree.etag);
  }
  // One write for every changed entry: the tree's ETag guards it whole,
  // and Caddy applies it at once.
  for (std::size_t i = 0; i < site.places.size(); ++i) {
    if (site.touched[i] && !routesPath(site.places[i].server).ok())
      return routesPath(site.places[i].server).takeError();
  }
  return client.SetConfig("apps/http/servers", *serversIn(tree.value),
                          tree.etag);
}

namespace {

// A routes read's ETag names the decoded path, and Caddy splits If-Match at
// white space: for a name that needs escaping the tree's ETag guards instead.
std::string guardFor(const std::string& server, const std::string& readEtag,
                     const std::string& treeEtag) {
  bool plain = encodePathSegment(server) == server;
  return plain && !readEtag.empty() ? readEtag : treeEtag;
}

// Whether the route takes requests for `domain` before a new site route of
// it would: no matcher at all, an entry without a host matcher, or a host
// wildcard covering it.
bool catchesDomain(const json::Value& route, std::string_view domain) {
  if (!route.isObject())
    return false;
  const json::Value* match = route.find(keys::kMatch);
  if (match == nullptr || (match->isArray() && match->asArray().empty()))
    return true;
  for (const json::Value& entry : match->asArray()) {
    if (entry.isObject() && entry.asObject().empty())
      return true;
    for (const json::Value& h : entry[keys::kHost].asArray()) {
      const std::string& pattern = h.asString();
      if (pattern.find('*') != std::string::npos &&
          hostMatches(pattern, domain))
        return true;
    }
  }
  return false;
}

// Which server entry a new site joins.
struct Choice {
  std::string server;  // empty: a new entry
  bool fresh = false;  // create that entry (listening on the HTTPS port)
};

Choice chooseServer(const json::Value& tree) {
  const json::Value* servers = serversIn(tree);
  long https = portOption(tree, "https_port", 443);
  long http = portOption(tree, "http_port", 80);
  const json::Object none;
  const json::Object& all =
      servers != nullptr && servers->isObject() ? servers->asObject() : none;
  for (long port : {https, http}) {
    for (const json::Member& s : all) {
      if (listensOn(s.value, port))
        return {s.key, false};
    }
  }
  // Entries without listen addresses serve nothing either way; tests and
  // hand-written configurations often leave listen out.
  const json::Member* first = nullptr;
  for (const json::Member& s : all) {
    if (!s.value[keys::kListen].asArray().empty())
      continue;
    if (first == nullptr)
      first = &s;
    if (s.value[keys::kRoutes].isArray())
      return {s.key, false};
  }
  if (first != nullptr)
    return {first->key, false};
  // Only servers on other ports: a host route there would turn on TLS for
  // that port, so the site gets an entry of its own.
  for (int n = 0;; ++n) {
    std::string name = "srv" + std::to_string(n);
    if (std::none_of(all.begin(), all.end(),
                     [&](const json::Member& s) { return s.key == name; }))
      return {name, true};
  }
}

}  // namespace

Status placeNewSite(CaddyClient& client, const std::string& domain,
                    json::Value route) {
  // Nothing is written on a failed read: a failure is no proof of absence,
  // and a write on a guess could replace every route of a server.
  Result<Snapshot> tree = client.GetConfig();
  if (!tree.ok())
    return tree.takeError();
  if (std::string unknown = conversionDecides(tree->value, domain);
      !unknown.empty())
    return Error{unknown};
  if (findSite(tree->value, domain)) {
    return Error{formatText(
        "site already exists: %s (use update_upstream or remove_site)",
        domain)};
  }
  Choice choice = chooseServer(tree->value);
  if (choice.fresh) {
    // A created entry without listen addresses would listen nowhere.
    json::Value entry = json::Value::object();
    entry.set(keys::kListen,
              json::Value(json::Array{
                  formatText(":%d", static_cast<long long>(portOption(
                                        tree->value, "https_port", 443)))}));
    json::Array routes;
    routes.push_back(std::move(route));
    entry.set(keys::kRoutes, json::Value(std::move(routes)));
    std::string path = routesPath(choice.server).value();
    path.resize(path.size() - std::string_view("/routes").size());
    return client.CreateConfig(path, entry, tree->etag, false);
  }
  Result<std::string> path = routesPath(choice.server);
  if (!path.ok())
    return path.takeError();
  Result<Snapshot> routes = client.GetConfigAtPath(*path);
  if (!routes.ok())
    return routes.takeError();
  std::string guard = guardFor(choice.server, routes->etag, tree->etag);
  if (!routes->value.isArray()) {
    // Creates [route]: a PUT, which Caddy never lets replace a member. A
    // read that answered null may have met an explicit "routes": null (what
    // remove_site leaves); that null holds nothing to lose.
    json::Array fresh;
    fresh.push_back(std::move(route));
    return client.CreateConfig(*path, json::Value(std::move(fresh)), guard,
                               routes->value.isNull() && !routes->etag.empty());
  }
  json::Array& list = routes->value.arr();
  std::size_t at = 0;
  while (at < list.size() && !catchesDomain(list[at], domain)) ++at;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(route));
  return client.SetConfig(*path, routes->value, guard);
}

}  // namespace routelark
