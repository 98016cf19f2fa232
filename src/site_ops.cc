#include "site_ops.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "ascii.h"
#include "format.h"
#include "validators.h"

namespace routelark {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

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

// Go's path.Match on one segment-free pattern: "*" is any run of bytes but
// "/", "?" one byte but "/", "[...]" a class. Enough for the patterns
// Caddyfiles carry; a class we cannot read never matches, as Go's error does.
bool globMatch(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    char c = p.front();
    if (c == '*') {
      while (!p.empty() && p.front() == '*') p.remove_prefix(1);
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (globMatch(p, s.substr(i)))
          return true;
        if (i < s.size() && s[i] == '/')
          return false;
      }
      return false;
    }
    if (s.empty())
      return false;
    if (c == '?') {
      if (s.front() == '/')
        return false;
    } else if (c == '[') {
      std::size_t end = p.find(']', 1);
      if (end == std::string_view::npos)
        return false;
      std::string_view cls = p.substr(1, end - 1);
      bool negate = !cls.empty() && cls.front() == '^';
      if (negate)
        cls.remove_prefix(1);
      bool in = false;
      for (std::size_t i = 0; i < cls.size(); ++i) {
        if (i + 2 < cls.size() && cls[i + 1] == '-') {
          in = in || (s.front() >= cls[i] && s.front() <= cls[i + 2]);
          i += 2;
        } else {
          in = in || s.front() == cls[i];
        }
      }
      if (in == negate)
        return false;
      p.remove_prefix(end);
    } else {
      if (c == '\\' && p.size() > 1) {
        p.remove_prefix(1);
        c = p.front();
      }
      if (c != s.front())
        return false;
    }
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

// Caddy cleans the request path before it compares; the paths asked here
// are clean already but for repeated slashes.
std::string cleanPath(std::string_view path, bool mergeSlashes) {
  std::string out;
  for (char c : path) {
    if (mergeSlashes && c == '/' && !out.empty() && out.back() == '/')
      continue;
    out += c;
  }
  return out;
}

Match matchEntry(const json::Value& entry, const PlainGet& req,
                 std::string* why) {
  if (!entry.isObject())
    return Match::kNo;  // Caddy refuses such a configuration
  Match out = Match::kYes;
  for (const json::Member& m : entry.asObject()) {
    Match one = Match::kUnknown;
    if (m.key == keys::kHost) {
      one = Match::kNo;
      for (const json::Value& h : m.value.asArray()) {
        const std::string& pattern = h.asString();
        if (pattern.find('{') != std::string::npos) {
          one = Match::kUnknown;
          continue;
        }
        if (hostMatches(pattern, req.host)) {
          one = Match::kYes;
          break;
        }
      }
    } else if (m.key == keys::kPath && !req.pathUnknownBecause.empty()) {
      one = Match::kUnknown;
      if (why != nullptr && why->empty())
        *why = req.pathUnknownBecause;
      out = out == Match::kYes ? Match::kUnknown : out;
      continue;
    } else if (m.key == keys::kPath) {
      one = Match::kNo;
      for (const json::Value& p : m.value.asArray()) {
        const std::string& pattern = p.asString();
        if (pattern.find('{') != std::string::npos ||
            pattern.find('%') != std::string::npos) {
          one = Match::kUnknown;
          continue;
        }
        if (pathMatches(pattern, req.path)) {
          one = Match::kYes;
          break;
        }
      }
    } else if (m.key == "method") {
      one = Match::kNo;
      for (const json::Value& v : m.value.asArray()) {
        if (v.asString() == "GET")
          one = Match::kYes;
      }
    } else if (m.key == "protocol") {
      const std::string& p = m.value.asString();
      one = p == "https"  ? Match::kYes
            : p == "http" ? Match::kNo
                          : Match::kUnknown;
    } else if (m.key == "header") {
      // A plain GET carries no header a matcher asks about but Host, and a
      // header that is absent matches no pattern, nor mere presence.
      one = Match::kYes;
      for (const json::Member& h : m.value.asObject()) {
        if (equalFold(h.key, "host")) {
          one = Match::kUnknown;
          continue;
        }
        one = Match::kNo;
        break;
      }
    } else if (m.key == "not") {
      // not: true when none of its sets matches.
      Match any = Match::kNo;
      for (const json::Value& set : m.value.asArray()) {
        std::string inner;
        Match r = matchEntry(set, req, &inner);
        if (r == Match::kYes) {
          any = Match::kYes;
          break;
        }
        if (r == Match::kUnknown) {
          any = Match::kUnknown;
          if (why != nullptr && why->empty())
            *why = inner;
        }
      }
      one = any == Match::kYes  ? Match::kNo
            : any == Match::kNo ? Match::kYes
                                : Match::kUnknown;
    }
    if (one == Match::kNo)
      return Match::kNo;
    if (one == Match::kUnknown && out == Match::kYes) {
      out = Match::kUnknown;
      if (why != nullptr && (why->empty() || m.key != "not"))
        *why = m.key;
    }
  }
  return out;
}

// The last member `name` of an unbuilt object, as building it keeps; false
// when a name's bytes are not what it reads as, so none can be trusted.
bool lastMember(json::UnbuiltView object, std::string_view name,
                json::UnbuiltView::Item& out) {
  bool found = false;
  json::UnbuiltView::Item item;
  while (object.next(item)) {
    if (item.nameEscaped)
      return false;
    if (item.name == name) {
      out = item;
      found = true;
    }
  }
  return found;
}

// Whether an unbuilt match entry surely does not take `host`: a host
// matcher whose patterns are all plain names, none of them taking `host`.
bool entryMisses(const json::UnbuiltView::Item& entry, std::string_view host) {
  if (!entry.container || !entry.container.isObject())
    return true;  // no object: Caddy refuses it, as the full match does
  json::UnbuiltView::Item hosts;
  if (!lastMember(entry.container, keys::kHost, hosts) || !hosts.container ||
      hosts.container.isObject())
    return false;
  json::UnbuiltView list = hosts.container;
  json::UnbuiltView::Item h;
  while (list.next(h)) {
    if (!h.isString || h.escaped)
      return false;
    for (char c : h.scalar) {
      if (c == '{' || static_cast<unsigned char>(c) >= 0x80)
        return false;  // a placeholder, or bytes that read otherwise
    }
    if (hostMatches(h.scalar, host))
      return false;
  }
  return true;
}

// A look at the bytes of an unbuilt route that spares building it: true
// only when every entry of its match surely refuses `host` (the entries
// are OR-ed, an entry's matchers AND-ed, so one refusing host matcher
// refuses the entry whatever else it holds). False whenever the bytes
// alone cannot tell; the full match then decides.
bool surelyMisses(const json::Value& route, std::string_view host) {
  json::UnbuiltView view(route);
  if (!view || !view.isObject())
    return false;
  json::UnbuiltView::Item match;
  if (!lastMember(view, keys::kMatch, match) || !match.container ||
      match.container.isObject())
    return false;
  json::UnbuiltView entries = match.container;
  json::UnbuiltView::Item entry;
  bool any = false;
  while (entries.next(entry)) {
    any = true;
    if (!entryMisses(entry, host))
      return false;
  }
  return any;  // an empty match takes every request
}

// The walk of the resolver; groups are one set per request, as in Caddy.
struct Walker {
  PlainGet req;
  Chain& out;
  std::set<std::string> groups;
  std::set<std::string> maybeGroups;  // taken, perhaps, by an unknown match
};

bool mayAnswerRoute(const json::Value& route) {
  if (route[keys::kTerminal].asBool())
    return true;
  for (const json::Value& h : route[keys::kHandle].asArray()) {
    if (!h.isObject())
      continue;
    if (isHandler(h, keys::kSubroute)) {
      for (const json::Value& r : h[keys::kRoutes].asArray()) {
        if (r.isObject() && mayAnswerRoute(r))
          return true;
      }
      continue;
    }
    if (!passesOn(h))
      return true;
  }
  return false;
}

// Whether a route holds a rewrite, at any depth.
bool rewrites(const json::Value& route) {
  for (const json::Value& h : route[keys::kHandle].asArray()) {
    if (isHandler(h, "rewrite"))
      return true;
    for (const json::Value& r : h[keys::kRoutes].asArray()) {
      if (isHandler(h, keys::kSubroute) && rewrites(r))
        return true;
    }
  }
  return false;
}

// The path a rewrite leaves: a prefix or suffix stripped, or a URI without
// placeholders; anything else is unknown from here on.
void applyRewrite(const json::Value& h, PlainGet& req) {
  if (!req.pathUnknownBecause.empty())
    return;
  for (const json::Member& m : h.asObject()) {
    const std::string& v = m.value.asString();
    if (m.key == keys::kHandler) {
      continue;
    } else if (m.key == "strip_path_prefix" &&
               v.find('{') == std::string::npos) {
      if (lowered(req.path).starts_with(lowered(v)))
        req.path.erase(0, v.size());
      if (!req.path.starts_with("/"))
        req.path.insert(0, "/");
    } else if (m.key == "uri" && v.find('{') == std::string::npos &&
               v.starts_with("/")) {
      req.path = v.substr(0, v.find('?'));
    } else {
      req.pathUnknownBecause = "rewrite";
    }
  }
}

// True when the chain ended: a responder, a terminal route, or an outcome
// that depends on a matcher nobody can evaluate here.
bool walk(Walker& w, const json::Value& routes, std::size_t depth) {
  const json::Array& list = routes.asArray();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::Value& route = list[i];
    if (!route.isObject() || surelyMisses(route, w.req.host))
      continue;
    std::string why;
    // A server entry's routes are matched on copies: a route read from bytes
    // and left unbuilt is written back by copying its bytes, which at 10,000
    // sites is most of an edit's own time.
    Match m = depth == 0 ? matchRoute(json::Value(route), w.req, &why)
                         : matchRoute(route, w.req, &why);
    if (m == Match::kNo)
      continue;
    const std::string& group = route[keys::kGroup].asString();
    if (!group.empty()) {
      if (w.groups.count(group) != 0)
        continue;
      if (w.maybeGroups.count(group) != 0) {
        w.out.unknown = "group " + group;
        return true;
      }
    }
    if (m == Match::kUnknown) {
      if (mayAnswerRoute(route)) {
        w.out.unknown = why;
        return true;
      }
      // Only handlers that pass the request on: whether they run does not
      // change who answers, unless its group shuts out a later route or a
      // rewrite in it changes the path later routes see.
      if (!group.empty())
        w.maybeGroups.insert(group);
      if (rewrites(route) && w.req.pathUnknownBecause.empty())
        w.req.pathUnknownBecause = why;
      continue;
    }
    if (!group.empty())
      w.groups.insert(group);
    const json::Array& handle = route[keys::kHandle].asArray();
    for (const json::Value& h : handle) {
      if (!h.isObject())
        continue;
      if (isHandler(h, keys::kSubroute)) {
        if (walk(w, h[keys::kRoutes], depth + 1))
          return true;
        continue;
      }
      w.out.steps.push_back(Step{&h, &route, &routes, i, depth});
      if (isHandler(h, "rewrite"))
        applyRewrite(h, w.req);
      if (!passesOn(h)) {
        w.out.answered = true;
        return true;
      }
    }
    if (route[keys::kTerminal].asBool())
      return true;
  }
  return false;
}

// Depth-first search for the site route of `domain` in one routes array.
// `skip` passes over routes whose bytes cannot name it.
bool findIn(json::Value& routes, std::string_view domain,
            const std::vector<std::string>& forms, bool skip, std::size_t depth,
            SiteHit& hit) {
  json::Array* list = routes.isArray() ? &routes.arr() : nullptr;
  if (list == nullptr)
    return false;
  for (json::Value& route : *list) {
    if (skip &&
        std::none_of(forms.begin(), forms.end(), [&](const std::string& f) {
          return json::mayHoldString(route, f, true);
        }))
      continue;
    if (!route.isObject())
      continue;
    if (namesHost(route, domain)) {
      hit.route = &route;
      hit.holder = &routes;
      hit.depth = depth;
      return true;
    }
    json::Array* handle = arrayIn(route, keys::kHandle);
    if (handle == nullptr)
      continue;
    for (json::Value& h : *handle) {
      json::Value* inner = subrouteRoutes(h);
      if (inner != nullptr &&
          findIn(*inner, domain, forms, skip, depth + 1, hit))
        return true;
    }
  }
  return false;
}

void collectDials(const json::Value& proxy, std::vector<std::string>& out) {
  for (const json::Value& up : proxy["upstreams"].asArray()) {
    const std::string& dial = up["dial"].asString();
    if (!dial.empty() && std::find(out.begin(), out.end(), dial) == out.end())
      out.push_back(dial);
  }
}

// Listen addresses as Caddy writes them: [network/]host:port[-port].
bool listensOn(const json::Value& server, long port) {
  for (const json::Value& a : server[keys::kListen].asArray()) {
    const std::string& addr = a.asString();
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos)
      continue;
    std::string range = addr.substr(colon + 1);
    std::size_t dash = range.find('-');
    char* end = nullptr;
    long lo = std::strtol(range.c_str(), &end, 10);
    long hi = dash == std::string::npos
                  ? lo
                  : std::strtol(range.c_str() + dash + 1, nullptr, 10);
    if (end != range.c_str() && lo <= port && port <= hi)
      return true;
  }
  return false;
}

long portOption(const json::Value& tree, std::string_view key, long fallback) {
  const json::Value& v = tree["apps"]["http"][key];
  return v.isNumber() && isPortNumber(v.asNumber())
             ? static_cast<long>(v.asNumber())
             : fallback;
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

}  // namespace

bool isHandler(const json::Value& v, std::string_view kind) {
  const json::Value* h = v.find(keys::kHandler);
  return h != nullptr && h->isString() && h->asString() == kind;
}

json::Value* subrouteRoutes(json::Value& h) {
  return h.isObject() && isHandler(h, keys::kSubroute) ? h.find(keys::kRoutes)
                                                       : nullptr;
}

const json::Value* firstHandler(const json::Value& route,
                                std::string_view kind) {
  for (const json::Value& h : route[keys::kHandle].asArray()) {
    if (isHandler(h, kind))
      return &h;
  }
  return nullptr;
}

json::Value* firstHandler(json::Value& route, std::string_view kind) {
  return const_cast<json::Value*>(
      firstHandler(static_cast<const json::Value&>(route), kind));
}

const json::Array* arrayIn(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->isArray() ? &m->asArray() : nullptr;
}

json::Array* arrayIn(json::Value& v, std::string_view key) {
  json::Value* m = v.find(key);
  return m != nullptr && m->isArray() ? &m->arr() : nullptr;
}

const json::Value* serversIn(const json::Value& tree) {
  const json::Value* apps = tree.find("apps");
  const json::Value* http = apps != nullptr ? apps->find("http") : nullptr;
  return http != nullptr ? http->find("servers") : nullptr;
}

json::Value* serversIn(json::Value& tree) {
  return const_cast<json::Value*>(
      serversIn(static_cast<const json::Value&>(tree)));
}

// Matching -------------------------------------------------------------------

bool sameHost(std::string_view a, std::string_view b) {
  return equalFold(a, b);
}

bool hostMatches(std::string_view pattern, std::string_view host) {
  if (pattern.find('*') == std::string_view::npos)
    return equalFold(pattern, host);
  // Label by label: the same count, "*" standing for any one label.
  while (true) {
    std::size_t pd = pattern.find('.'), hd = host.find('.');
    std::string_view pl = pattern.substr(0, pd), hl = host.substr(0, hd);
    if (pl != "*" && !equalFold(pl, hl))
      return false;
    if (pd == std::string_view::npos || hd == std::string_view::npos)
      return pd == hd;
    pattern.remove_prefix(pd + 1);
    host.remove_prefix(hd + 1);
  }
}

bool pathMatches(std::string_view rawPattern, std::string_view rawPath) {
  std::string pattern = lowered(rawPattern);
  if (pattern == "*")
    return true;
  std::string path =
      cleanPath(lowered(rawPath), pattern.find("//") == std::string::npos);
  std::size_t stars = std::count(pattern.begin(), pattern.end(), '*');
  if (stars == 2 && pattern.size() >= 2 && pattern.front() == '*' &&
      pattern.back() == '*')
    return path.find(pattern.substr(1, pattern.size() - 2)) !=
           std::string::npos;
  if (stars == 1 && pattern.front() == '*')
    return path.ends_with(pattern.substr(1));
  if (stars == 1 && pattern.back() == '*')
    return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return globMatch(pattern, path);
}

Match matchRoute(const json::Value& route, const PlainGet& request,
                 std::string* why) {
  const json::Value* match = route.find(keys::kMatch);
  if (match == nullptr || !match->isArray() || match->asArray().empty())
    return Match::kYes;
  Match out = Match::kNo;
  for (const json::Value& entry : match->asArray()) {
    std::string one;
    Match m = matchEntry(entry, request, &one);
    if (m == Match::kYes)
      return Match::kYes;
    if (m == Match::kUnknown && out == Match::kNo) {
      out = Match::kUnknown;
      if (why != nullptr)
        *why = one;
    }
  }
  return out;
}

// The resolver
// -----------------------------------------------------------------

bool passesOn(const json::Value& handler) {
  static const char* const kPassing[] = {
      "headers",    "authentication", "encode",
      "vars",       "rewrite",        "request_body",
      "map",        "push",           "templates",
      "intercept",  "tracing",        "log_append",
      "log_filter", "metrics",        "copy_response_headers"};
  const std::string& kind = handler[keys::kHandler].asString();
  for (const char* k : kPassing) {
    if (kind == k)
      return true;
  }
  return false;
}

bool mayAnswer(const json::Value& route) { return mayAnswerRoute(route); }

Chain resolve(const json::Value& routes, const PlainGet& request) {
  Chain out;
  Walker w{request, out, {}, {}};
  walk(w, routes, 0);
  return out;
}

// Sites
// ------------------------------------------------------------------------

bool namesHost(const json::Value& route, std::string_view domain) {
  for (const json::Value& entry : route[keys::kMatch].asArray()) {
    for (const json::Value& h : entry[keys::kHost].asArray()) {
      if (equalFold(h.asString(), domain))
        return true;
    }
  }
  return false;
}

bool isWildcard(std::string_view domain) { return domain.starts_with("*."); }

std::optional<SiteHit> findSite(json::Value& tree, std::string_view domain) {
  json::Value* servers = serversIn(tree);
  if (servers == nullptr || domain.empty())
    return std::nullopt;
  // Most routes of a large configuration are not built yet, and their bytes
  // show they do not name the domain, in any letter case (Caddy's host
  // matching ignores it, so a route naming D.TEST comes first for d.test).
  std::vector<std::string> forms{std::string(domain)};
  for (bool skip : {true, false}) {
    for (json::MemberRef m : servers->members()) {
      json::Value* routes = m.value.find(keys::kRoutes);
      if (routes == nullptr || !routes->isArray())
        continue;
      SiteHit hit{m.key, routes, nullptr, nullptr, 0};
      if (findIn(*routes, domain, forms, skip, 0, hit))
        return hit;
    }
  }
  return std::nullopt;
}

std::vector<std::string> otherNames(const json::Value& route,
                                    std::string_view domain) {
  std::vector<std::string> out;
  for (const json::Value& entry : route[keys::kMatch].asArray()) {
    for (const json::Value& h : entry[keys::kHost].asArray()) {
      const std::string& name = h.asString();
      if (name.empty() || equalFold(name, domain) ||
          std::any_of(out.begin(), out.end(),
                      [&](const std::string& o) { return equalFold(o, name); }))
        continue;
      out.push_back(name);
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

Chain siteChain(const SiteHit& site, std::string_view domain,
                std::string_view path) {
  PlainGet req{std::string(domain), std::string(path)};
  return resolve(*site.routes, req);
}

bool insideSite(const SiteHit& site, const Step& step) {
  return routeHolds(*site.route, step);
}

bool mayServeHost(const json::Value& route, std::string_view host) {
  const json::Value* match = route.find(keys::kMatch);
  if (match == nullptr || !match->isArray() || match->asArray().empty())
    return true;
  for (const json::Value& entry : match->asArray()) {
    const json::Value* hosts = entry.find(keys::kHost);
    if (hosts == nullptr)
      return true;
    for (const json::Value& h : hosts->asArray()) {
      const std::string& p = h.asString();
      if (p.find('{') != std::string::npos || hostMatches(p, host))
        return true;
    }
  }
  return false;
}

std::vector<std::string> siteUpstreams(const json::Value& route,
                                       std::string_view host) {
  std::vector<std::string> out;
  for (const SiteHandler& h : siteHandlers(route, host, keys::kReverseProxy))
    collectDials(*h.handler, out);
  return out;
}

bool siteHasAuth(const json::Value& route, std::string_view host) {
  return !siteHandlers(route, host, keys::kAuthentication).empty();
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

namespace {

void gatherHandlers(const json::Value& route, std::string_view host,
                    std::string_view kind, const std::string& part,
                    std::vector<SiteHandler>& out) {
  for (const json::Value& h : route[keys::kHandle].asArray()) {
    if (!h.isObject())
      continue;
    if (!isHandler(h, keys::kSubroute)) {
      if (isHandler(h, kind))
        out.push_back(SiteHandler{&h, &route, part});
      continue;
    }
    for (const json::Value& r : h[keys::kRoutes].asArray()) {
      if (!r.isObject() || !mayServeHost(r, host))
        continue;
      std::string own = describeMatch(r);
      gatherHandlers(r, host, kind, own.empty() ? part : own, out);
    }
  }
}

}  // namespace

std::vector<SiteHandler> siteHandlers(const json::Value& route,
                                      std::string_view host,
                                      std::string_view kind) {
  std::vector<SiteHandler> out;
  gatherHandlers(route, host, kind, "", out);
  return out;
}

bool routeHolds(const json::Value& route, const Step& step) {
  if (step.route == &route)
    return true;
  std::vector<const json::Value*> stack{&route};
  while (!stack.empty()) {
    const json::Value* r = stack.back();
    stack.pop_back();
    for (const json::Value& h : (*r)[keys::kHandle].asArray()) {
      if (!isHandler(h, keys::kSubroute))
        continue;
      const json::Value& inner = h[keys::kRoutes];
      if (&inner == step.routes)
        return true;
      for (const json::Value& x : inner.asArray()) stack.push_back(&x);
    }
  }
  return false;
}

// Writing
// ----------------------------------------------------------------------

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

namespace {

// A routes read's ETag names the decoded path, and Caddy splits If-Match at
// white space: for a name that needs escaping the tree's ETag guards instead.
std::string guardFor(const std::string& server, const std::string& readEtag,
                     const std::string& treeEtag) {
  bool plain = encodePathSegment(server) == server;
  return plain && !readEtag.empty() ? readEtag : treeEtag;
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

json::Array& handleArray(json::Value& route) {
  json::Value* h = route.find(keys::kHandle);
  if (h == nullptr || !h->isArray()) {
    h = &route.set(keys::kHandle, json::Value::array());
  }
  return h->arr();
}

// Shapes
// -----------------------------------------------------------------------

json::Value reverseProxyHandler(const std::string& upstream) {
  json::Value dial = json::Value::object();
  dial.set("dial", upstream);
  json::Array ups;
  ups.push_back(std::move(dial));
  json::Value h = json::Value::object();
  h.set(keys::kHandler, keys::kReverseProxy);
  h.set("upstreams", json::Value(std::move(ups)));
  return h;
}

json::Value subrouteHandler(json::Array routes) {
  json::Value h = json::Value::object();
  h.set(keys::kHandler, keys::kSubroute);
  h.set(keys::kRoutes, json::Value(std::move(routes)));
  return h;
}

json::Value handleRoute(json::Array handle) {
  json::Value r = json::Value::object();
  r.set(keys::kHandle, json::Value(std::move(handle)));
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
  entry.set(keys::kHost, json::Value(std::move(hosts)));
  json::Array match;
  match.push_back(std::move(entry));
  json::Value route = handleRoute(std::move(handle));
  route.set(keys::kMatch, json::Value(std::move(match)));
  route.set(keys::kTerminal, true);
  return route;
}

// Inspection
// -------------------------------------------------------------------

namespace {

// Every name of `route` and of the routes nested in it, with the route that
// names it first; names already seen in this site are skipped.
void collectNames(const json::Value& route, const std::string& server,
                  std::vector<std::string>& seen,
                  std::vector<SiteRecord>& out) {
  for (const json::Value& entry : route[keys::kMatch].asArray()) {
    for (const json::Value& h : entry[keys::kHost].asArray()) {
      const std::string& name = h.asString();
      if (name.empty() ||
          std::any_of(seen.begin(), seen.end(),
                      [&](const std::string& s) { return equalFold(s, name); }))
        continue;
      seen.push_back(name);
      SiteRecord rec;
      rec.domain = name;
      rec.server = server;
      rec.route = route;
      out.push_back(std::move(rec));
    }
  }
  for (const json::Value& h : route[keys::kHandle].asArray()) {
    if (!isHandler(h, keys::kSubroute))
      continue;
    for (const json::Value& inner : h[keys::kRoutes].asArray()) {
      if (inner.isObject())
        collectNames(inner, server, seen, out);
    }
  }
}

}  // namespace

std::vector<SiteRecord> extractSitesFromConfig(const json::Value& config) {
  std::vector<SiteRecord> out;
  const json::Value* servers = serversIn(config);
  if (servers == nullptr)
    return out;
  for (const json::Member& server : servers->asObject()) {
    for (const json::Value& route : server.value[keys::kRoutes].asArray()) {
      if (!route.isObject())
        continue;
      std::vector<std::string> seen;
      collectNames(route, server.key, seen, out);
    }
  }
  for (SiteRecord& rec : out) {
    rec.upstreams = siteUpstreams(rec.route, rec.domain);
    rec.hasAuth = siteHasAuth(rec.route, rec.domain);
  }
  return out;
}

json::Array extractHandlers(const json::Value& route) {
  json::Array out;
  for (const json::Value& h : route[keys::kHandle].asArray()) {
    if (h.isObject())
      out.push_back(h);
  }
  return out;
}

Result<std::vector<SiteRecord>> listSites(CaddyClient& client) {
  Result<Snapshot> tree = client.GetConfig();
  if (!tree.ok())
    return tree.takeError();
  return extractSitesFromConfig(tree->value);
}

std::string siteListText(const std::vector<SiteRecord>& sites) {
  if (sites.empty())
    return "No sites configured\n";
  std::string out;
  for (const SiteRecord& s : sites) {
    out += formatText("\U0001F4CD %s\n", s.domain);
    if (!s.upstreams.empty())
      out += formatText("   \u2192 %v\n", s.upstreams);
    if (s.hasAuth)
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
  if (!sites.ok() && sites.answered())
    return formatText("\u274C Caddy answered with an error: %v", sites.error());
  if (!sites.ok())
    return formatText("\u274C Caddy unreachable: %v", sites.error());
  return formatText("\u2705 Caddy running (%d sites configured)",
                    sites->size());
}

}  // namespace routelark
