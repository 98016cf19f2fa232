/*
 * Evaluates a route's match against a Request in three values, where kUnknown means that the
 * request as described cannot settle it. matchRoute ORs the entries, matchEntry ANDs one entry's
 * members by looking each up in kMatchers, and matchNot calls back into matchEntry, so sets can
 * nest. A definite answer that settles the OR or AND beats an earlier kUnknown; otherwise the
 * first undecided matcher is reported through `why`. surelyMisses takes a separate path over the
 * bytes of an unbuilt route and answers true only for a proven host refusal. HostLists is the one
 * piece of state kept between calls.
 */
#include "route_match.h"

#include <algorithm>

#include "caddy_tree.h"

namespace routelark {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of a multi-byte character pass
// through as they are.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool hasPlaceholder(std::string_view s) {
  return s.find('{') != std::string_view::npos;
}

// ORs the patterns: a kYes ends the walk, while a kUnknown is only remembered, since a later
// pattern may still match. For the list ["{x}", "a.com"] the host a.com gives kYes and b.com gives
// kUnknown. An empty list gives kNo.
Match any(const json::Value& list,
          Match (*one)(std::string_view, const Request&), const Request& req) {
  Match out = Match::kNo;
  for (const json::Value& v : list.asArray()) {
    Match m = one(v.asString(), req);
    if (m == Match::kYes)
      return m;
    if (m == Match::kUnknown)
      out = m;
  }
  return out;
}

Match matchHost(const json::Value& arg, const Request& req, std::string*) {
  // A long list of plain names answers a plain name at once.
  const HostMatcher* many =
      req.hosts != nullptr && !req.otherHost && !req.wildcard && arg.isArray()
          ? req.hosts->of(arg.asArray(), req.rules)
          : nullptr;
  // The prepared matcher can only say yes or no, so a list with a placeholder goes through the
  // pattern by pattern test, which can also say kUnknown. Wildcard and other-host requests take
  // that way too.
  if (many != nullptr && !many->hasPlaceholder())
    return many->admits(req.host) ? Match::kYes : Match::kNo;
  return any(arg, hostPatternTakes, req);
}

Match pathTakes(std::string_view pattern, const Request& req) {
  // Neither kind of pattern is tried against req.path, so one such pattern leaves the list
  // undecided unless another pattern matches.
  if (hasPlaceholder(pattern) || pattern.find('%') != std::string_view::npos)
    return Match::kUnknown;
  return pathMatches(pattern, req.path, req.rules) ? Match::kYes : Match::kNo;
}

Match matchPath(const json::Value& arg, const Request& req, std::string* why) {
  // Comes before any pattern is read: once the path is in doubt, even a pattern that fits req.path
  // proves nothing. The reason handed on is the matcher the rewrite hangs on, not "path" itself.
  if (!req.pathUnknownBecause.empty()) {
    if (why != nullptr)
      *why = req.pathUnknownBecause;
    return Match::kUnknown;
  }
  return any(arg, pathTakes, req);
}

Match matchMethod(const json::Value& arg, const Request& req, std::string*) {
  // A request that is not plain may carry any method, so even a list without GET stays undecided.
  if (!req.plain)
    return Match::kUnknown;
  for (const json::Value& v : arg.asArray()) {
    if (v.asString() == "GET")
      return Match::kYes;
  }
  return Match::kNo;
}

Match matchProtocol(const json::Value& arg, const Request& req, std::string*) {
  const std::string& p = arg.asString();
  if (p == "https")
    return req.https ? Match::kYes : Match::kNo;
  if (p == "http")
    return req.https ? Match::kNo : Match::kYes;
  // Any other protocol value cannot be told from the scheme alone.
  return Match::kUnknown;
}

// A plain request carries no header a matcher asks about but Host, and a
// header that is absent matches no pattern, nor mere presence.
Match matchHeader(const json::Value& arg, const Request& req, std::string*) {
  if (!req.plain)
    return Match::kUnknown;
  // An empty object asks for nothing and matches. With Host alone the answer is kUnknown, and one
  // other header turns it into kNo even if Host came first.
  Match out = Match::kYes;
  for (const json::Member& h : arg.asObject()) {
    if (!equalFold(h.key, "host"))
      return Match::kNo;
    out = Match::kUnknown;
  }
  return out;
}

// Declared ahead because matchNot needs it, while its definition needs kMatchers, which in turn
// holds matchNot.
Match matchEntry(const json::Value& entry, const Request& req,
                 std::string* why);

// not: true when none of its sets matches.
Match matchNot(const json::Value& arg, const Request& req, std::string* why) {
  // Holds kNo until a set is undecided. A later set that matches still makes the whole matcher
  // kNo, and `why` may be filled by then, so callers may read `why` only when the result is
  // kUnknown.
  Match found = Match::kNo;
  auto one = [&](const json::Value& set) {
    std::string inner;
    Match r = matchEntry(set, req, &inner);
    if (r == Match::kUnknown && found == Match::kNo) {
      found = r;
      if (why != nullptr)
        *why = inner;
    }
    return r == Match::kYes;
  };
  // Caddy takes one set or a list of them.
  if (arg.isObject()
          ? one(arg)
          : std::any_of(arg.asArray().begin(), arg.asArray().end(), one))
    return Match::kNo;
  return found == Match::kNo ? Match::kYes : Match::kUnknown;
}

struct Matcher {
  std::string_view name;
  Match (*test)(const json::Value& arg, const Request& req, std::string* why);
};

// A matcher name without a row here counts as kUnknown in matchEntry, so a new row turns a fork
// into a decision.
constexpr Matcher kMatchers[] = {
    {keys::kHost, matchHost}, {keys::kPath, matchPath},
    {"method", matchMethod},  {"protocol", matchProtocol},
    {"header", matchHeader},  {"not", matchNot},
};

Match matchEntry(const json::Value& entry, const Request& req,
                 std::string* why) {
  if (!entry.isObject())
    return Match::kNo;  // Caddy refuses such a configuration
  // Starts at kYes, so an entry without members takes every request. The walk goes on after a
  // kUnknown because a later kNo settles the AND: an unlisted matcher followed by a host list that
  // refuses gives kNo.
  Match out = Match::kYes;
  for (const json::Member& m : entry.asObject()) {
    const Matcher* row =
        std::find_if(std::begin(kMatchers), std::end(kMatchers),
                     [&](const Matcher& x) { return x.name == m.key; });
    std::string inner;
    Match one = row == std::end(kMatchers) ? Match::kUnknown
                                           : row->test(m.value, req, &inner);
    if (one == Match::kNo)
      return Match::kNo;
    if (one == Match::kUnknown && out == Match::kYes) {
      out = Match::kUnknown;
      // A nested reason wins over the member's own name: an unlisted "remote_ip" inside "not" is
      // reported as "remote_ip", not as "not".
      if (why != nullptr)
        *why = inner.empty() ? m.key : inner;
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
      // No early return here: with a repeated name the later member replaces the earlier one, so
      // the object must be read to its end.
      out = item;
      found = true;
    }
  }
  return found;
}

// Whether an unbuilt match entry surely does not take the host: a host
// matcher whose patterns are all plain names, none of them taking it.
bool entryMisses(const json::UnbuiltView::Item& entry, const Request& req) {
  if (!entry.container || !entry.container.isObject())
    return true;  // no object: Caddy refuses it, as the full match does
  json::UnbuiltView::Item hosts;
  // Without a readable host list the bytes prove nothing, and the full match has to decide.
  if (!lastMember(entry.container, keys::kHost, hosts) || !hosts.container ||
      hosts.container.isObject())
    return false;
  json::UnbuiltView list = hosts.container;
  json::UnbuiltView::Item h;
  // An empty list falls through to true, which agrees with `any` giving kNo for it.
  while (list.next(h)) {
    if (!h.isString || h.escaped)
      return false;
    for (char c : h.scalar) {
      if (c == '{' || static_cast<unsigned char>(c) >= 0x80)
        return false;  // a placeholder, or bytes that read otherwise
    }
    // kUnknown must stop this too: for the request "*.x.com" the name a.x.com is one of the hosts
    // it stands for.
    if (hostPatternTakes(h.scalar, req) != Match::kNo)
      return false;
  }
  return true;
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Also keeps b[i] within range in the loop below.
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// Sets only what follows from the name and path. Scheme, plainness and otherHost keep their
// defaults, and `hosts` stays null, so long lists are read in full unless the caller sets it.
Request requestFor(std::string_view name, std::string_view path,
                   MatchRules rules) {
  Request r;
  r.rules = rules;
  r.host = hostKey(name, r.rules);
  r.path = std::string(path);
  r.wildcard = r.host.starts_with("*.");
  return r;
}

bool hostMatches(std::string_view pattern, std::string_view host,
                 MatchRules rules) {
  return caddyHostMatch(pattern, host, rules);
}

bool pathMatches(std::string_view pattern, std::string_view path,
                 MatchRules rules) {
  return caddyPathMatch(pattern, path, rules);
}

// The cache key is the array's address, and the rules of the first call stay with the matcher. One
// HostLists therefore serves one tree whose host lists stay in place and unchanged, under one set
// of rules.
const HostMatcher* HostLists::of(const json::Array& list, MatchRules rules) {
  constexpr std::size_t kLong = 100;
  // A list of 100 names still gives null; 101 names get a matcher.
  if (list.size() <= kLong)
    return nullptr;
  std::unique_ptr<HostMatcher>& m = made_[&list];
  if (m == nullptr) {
    std::vector<std::string_view> patterns;
    patterns.reserve(list.size());
    for (const json::Value& v : list) patterns.push_back(v.asString());
    m = std::make_unique<HostMatcher>(patterns, rules);
  }
  return m.get();
}

// The order of the tests matters. A placeholder is undecided even for an other-host request, which
// every other pattern refuses, "*" included. For the request "*.x.com" the pattern a.x.com fails
// the first host test but lies within the wildcard, so it gives kUnknown.
Match hostPatternTakes(std::string_view pattern, const Request& req) {
  if (hasPlaceholder(pattern))
    return Match::kUnknown;
  if (req.otherHost)
    return Match::kNo;
  if (hostMatches(pattern, req.host, req.rules))
    return Match::kYes;
  // A name within the wildcard is one of the requests it stands for.
  if (req.wildcard && hostMatches(req.host, pattern, req.rules))
    return Match::kUnknown;
  return Match::kNo;
}

Match matchRoute(const json::Value& route, const Request& request,
                 std::string* why) {
  const json::Value* match = route.find(keys::kMatch);
  if (match == nullptr || !match->isArray() || match->asArray().empty())
    return Match::kYes;
  // The mirror of matchEntry: an OR starts at kNo, and a later kYes overrides an undecided entry
  // even though `why` may already be filled.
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

// False is the answer to every doubt here, since it only sends the caller to the full match. A
// wrong true would drop a route that Caddy may run.
bool surelyMisses(const json::Value& route, const Request& req) {
  json::UnbuiltView view(route);
  if (!view || !view.isObject())
    return false;
  json::UnbuiltView::Item match;
  if (!lastMember(view, keys::kMatch, match) || !match.container ||
      match.container.isObject())
    return false;
  json::UnbuiltView entries = match.container;
  json::UnbuiltView::Item entry;
  bool anyEntry = false;
  // The entries are ORed, so a single one that is not proven to miss keeps the route in play.
  while (entries.next(entry)) {
    anyEntry = true;
    if (!entryMisses(entry, req))
      return false;
  }
  return anyEntry;  // an empty match takes every request
}

}  // namespace routelark
