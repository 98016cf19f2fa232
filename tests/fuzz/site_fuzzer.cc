// Configuration trees drawn from a small grammar of Caddy's shapes, then a
// run of editing calls against an in-memory admin API that behaves like
// Caddy, reached without sockets. Every call gives exactly one reply line of
// valid JSON; every write is valid JSON; a failed call writes nothing; a
// successful one writes once, to one server entry's routes, and keeps every
// route it did not mean to touch:
//  - add_site, add_file_server: one new site route of the domain inserted
//    anywhere, every other route kept in order;
//  - remove_site: only site routes of the domain dropped, the rest in order;
//  - every other tool: the same routes in the same order, at most one of
//    them changed, and that one a site route of the domain before and after,
//    with its matchers unchanged.
// Each tree is also read as a large configuration is (its containers built
// on first use, most routes passed over by their bytes), with its hosts
// also written with escapes and beside invalid UTF-8: every route is the
// site of exactly the domains it is the site of in a tree built whole.
//
// The trees reach wildcard and glob path patterns, long host lists, sites
// nested hundreds of subroutes deep, wildcard, punycode and raw Unicode
// names, and integers a double cannot hold (which every kept route must
// keep exactly).
//
// Input bytes: the tree first, then the calls, each a tool and its argument
// choices; a byte past the end reads as 0. An odd length gives refusals a
// current Caddy's statuses (409, 404), an even one 2.6.2's (500), so the
// bytes of a kept input mean the same tree and calls either way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <crypt.h>

#include "caddy_match.h"
#include "fake_caddy.h"
#include "path_routes.h"
#include "server.h"
#include "site_model.h"

// bcrypt at cost 10 takes about 80 ms, which would starve the fuzzer; the
// target links these in place of libxcrypt's. The hash is never checked here.
extern "C" char* crypt_gensalt_rn(const char*, unsigned long, const char*, int,
                                  char* output, int size) {
  static const char kSalt[] = "$2b$10$abcdefghijklmnopqrstuu";
  if (size < static_cast<int>(sizeof kSalt))
    return nullptr;
  std::memcpy(output, kSalt, sizeof kSalt);
  return output;
}

extern "C" char* crypt_rn(const char*, const char*, void* data, int size) {
  static const char kHash[] =
      "$2b$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0";
  if (size < static_cast<int>(sizeof kHash))
    return nullptr;
  std::memcpy(data, kHash, sizeof kHash);
  return static_cast<char*>(data);
}

namespace {

using routelark::json::Array;
using routelark::json::Value;

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  unsigned next(unsigned n) { return at < size ? data[at++] % n : 0; }
};

const char* const kDomains[] = {"d.test", "e.test", "wip.localhost", "x.test"};
// Names a call may be about beyond those: a wildcard site, punycode, raw
// Unicode (which the validators refuse) and another case.
const char* const kCallDomains[] = {"d.test",
                                    "e.test",
                                    "wip.localhost",
                                    "x.test",
                                    "*.d.test",
                                    "xn--bcher-kva.test",
                                    "b\xC3\xBC"
                                    "cher.test",
                                    "D.Test"};
// Host names a route may hold beside the domains.
const char* const kOddHosts[] = {"*.d.test",
                                 "*.x.test",
                                 "xn--bcher-kva.test",
                                 "b\xC3\xBC"
                                 "cher.test",
                                 "D.TEST",
                                 "\xE4\xBE\x8B.test"};
const char* const kPathPatterns[] = {"/a/*",     "/a*", "*.php", "/a/*/b",
                                     "/a/[bc]*", "/*",  "*",     "/api/*"};

Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

Value arr(std::initializer_list<Value> items) { return Value(Array(items)); }

Value genRoutes(Bytes& b, int depth);

// Integers a double cannot hold, the largest of each kind, and one beyond.
Value bigNumber(Bytes& b) {
  switch (b.next(6)) {
    case 0:
      return Value(std::int64_t{9007199254740993});
    case 1:
      return Value(std::numeric_limits<std::int64_t>::min());
    case 2:
      return Value(std::numeric_limits<std::uint64_t>::max());
    case 3:
      return Value(std::int64_t{123456789012345678});
    case 4:
      return Value(0x1p64);
    default:
      return Value(std::numeric_limits<std::int64_t>::max());
  }
}

Value pathPattern(Bytes& b) { return Value(kPathPatterns[b.next(8)]); }

Value genHandler(Bytes& b, int depth) {
  switch (b.next(11)) {
    case 0: {
      Value proxy =
          obj({{"handler", "reverse_proxy"},
               {"upstreams",
                b.next(4) == 0 ? Value(5) : arr({obj({{"dial", "up:1"}})})}});
      if (b.next(2))
        proxy.set("flush_interval", bigNumber(b));
      return proxy;
    }
    case 1:
    case 2: {
      Value routes = depth < 3 ? genRoutes(b, depth + 1) : Value::array();
      switch (b.next(6)) {
        case 0:
          routes = Value();
          break;
        case 1:
          routes = Value(5);
          break;
        default:
          break;
      }
      return obj({{"handler", "subroute"}, {"routes", routes}});
    }
    case 3:
      return obj({{"handler", "authentication"},
                  {"providers",
                   b.next(3) == 0
                       ? Value(5)
                       : obj({{"http_basic",
                               obj({{"accounts",
                                     arr({obj({{"password", "$2b$10$x"},
                                               {"username", "u"}})})}})}})}});
    case 4:
      return obj({{"handler", "headers"},
                  {"response", obj({{"set", obj({{"X", arr({"1"})}})}})}});
    case 5:
      return obj({{"handler", "vars"},
                  {"n", bigNumber(b)},
                  {"root", b.next(4) ? "/r" : Value(5)}});
    case 6:
      return obj({{"handler", "file_server"}, {"hide", arr({".git"})}});
    case 7:
      return obj({{"handler", "static_response"}, {"body", "x"}});
    case 8:
      return obj({{"handler", "encode"}});
    case 9:
      return obj({{"handler", 5}});
    default: {
      const Value odd[] = {Value(), Value(1), Value("x"), Value::array(),
                           Value::object()};
      return odd[b.next(5)];
    }
  }
}

Value genHandle(Bytes& b, int depth) {
  switch (b.next(8)) {
    case 0:
      return Value();
    case 1:
      return Value::object();
    default: {
      Array hs;
      for (unsigned n = b.next(4); n > 0; --n)
        hs.push_back(genHandler(b, depth));
      return Value(std::move(hs));
    }
  }
}

// A long host list: numbered names with the domain at some place, or not.
Value longHostList(Bytes& b, const char* d) {
  Array hosts;
  unsigned n = 20 + 20 * b.next(3);
  unsigned at = b.next(n + 1);
  for (unsigned i = 0; i < n; ++i) {
    if (i == at)
      hosts.push_back(Value(d));
    hosts.push_back(Value("h" + std::to_string(i) + ".test"));
  }
  if (b.next(2))
    hosts.push_back(Value(kOddHosts[b.next(6)]));
  return Value(std::move(hosts));
}

Value hostMatch(Bytes& b) {
  const char* d = kDomains[b.next(4)];
  switch (b.next(11)) {
    case 3:
      return arr({obj({{"host", longHostList(b, d)}})});
    case 4:  // odd names beside it
      return arr({obj({{"host", arr({kOddHosts[b.next(6)], d})}})});
    case 5:  // odd names alone
      return arr({obj({{"host", arr({kOddHosts[b.next(6)]})}})});
    case 0:  // the domain second: no site of it
      return arr({obj({{"host", arr({"other.test", d})}})});
    case 1:  // a second match entry names it
      return arr(
          {obj({{"path", arr({pathPattern(b)})}}), obj({{"host", arr({d})}})});
    case 2:  // odd kinds
      return b.next(2) ? obj({{"host", arr({d})}})
                       : arr({obj({{"host", d}}), Value(1)});
    default:
      return arr({obj({{"host", arr({d})}})});
  }
}

// A site route of a domain under `levels` subroutes, each level a route
// that names no host, or a host list.
Value deepRoute(Bytes& b, int depth) {
  unsigned levels = 1 + 12 * b.next(6);
  Value inner = obj({{"handle", genHandle(b, depth)},
                     {"match", hostMatch(b)},
                     {"terminal", true}});
  bool hosted = b.next(4) == 0;
  for (unsigned i = 0; i < levels; ++i) {
    Value r = obj(
        {{"handle",
          arr({obj({{"handler", "subroute"}, {"routes", arr({inner})}})})}});
    if (hosted && i + 1 == levels)
      r.set("match", hostMatch(b));
    inner = std::move(r);
  }
  return inner;
}

Value genRoute(Bytes& b, int depth) {
  switch (b.next(14)) {
    case 12:
      return deepRoute(b, depth);
    case 13:  // a path route of another pattern
      return obj({{"match", arr({obj({{"path", arr({pathPattern(b)})}})})},
                  {"handle", genHandle(b, depth)}});
    case 0: {
      const Value odd[] = {Value(), Value(1), Value("x"), Value::array(),
                           Value::object()};
      return odd[b.next(5)];
    }
    case 1:
    case 2:
    case 3: {  // a site route
      Value r = obj({{"match", hostMatch(b)}, {"handle", genHandle(b, depth)}});
      if (b.next(2))
        r.set("terminal", true);
      return r;
    }
    case 4: {  // the canonical site route
      Value inner =
          obj({{"handle",
                arr({obj({{"handler", "reverse_proxy"},
                          {"upstreams", arr({obj({{"dial", "up:1"}})})}})})}});
      Array innerRoutes{inner};
      if (b.next(2))
        innerRoutes.insert(
            innerRoutes.begin(),
            obj({{"match", arr({obj({{"path", arr({"/a/*"})}})})},
                 {"handle", genHandle(b, depth)}}));
      return obj({{"handle", arr({obj({{"handler", "subroute"},
                                       {"routes", Value(innerRoutes)}})})},
                  {"match", arr({obj({{"host", arr({kDomains[b.next(4)]})}})})},
                  {"terminal", true}});
    }
    case 5:
    case 6:  // a catch-all route
      return obj({{"handle", genHandle(b, depth)}});
    case 7:  // a path route
      return obj({{"match", arr({obj({{"path", arr({"/a/*"})}})})},
                  {"handle", genHandle(b, depth)}});
    case 8:  // a catch-all route with an explicit null match
      return obj({{"handle", genHandle(b, depth)}, {"match", Value()}});
    default:  // a file site
      return obj({{"handle", arr({obj({{"handler", "vars"}, {"root", "/r"}}),
                                  obj({{"handler", "file_server"}})})},
                  {"match", arr({obj({{"host", arr({kDomains[b.next(4)]})}})})},
                  {"terminal", true}});
  }
}

Value genRoutes(Bytes& b, int depth) {
  Array routes;
  for (unsigned n = b.next(5); n > 0; --n) routes.push_back(genRoute(b, depth));
  return Value(std::move(routes));
}

Value genServer(Bytes& b) {
  Value s = obj({{"listen", arr({":80"})}});
  switch (b.next(8)) {
    case 0:
      return Value(5);
    case 1:  // no routes member
      return s;
    case 2:
      s.set("routes", Value());
      return s;
    case 3:
      s.set("routes", Value::object());
      return s;
    default:
      s.set("routes", genRoutes(b, 0));
      return s;
  }
}

Value genConfig(Bytes& b) {
  switch (b.next(16)) {
    case 0:
      return Value();
    case 1:
      return obj({{"admin", obj({{"listen", "localhost:2019"}})}});
    case 2:
      return obj(
          {{"apps", obj({{"http", obj({{"servers", Value::array()}})}})}});
    default: {
      Value servers = Value::object();
      const char* const names[] = {"alt", "srv0", "srv1"};
      for (unsigned n = b.next(4); n > 0; --n)
        servers.set(names[b.next(3)], genServer(b));
      Value http = obj({{"servers", servers}});
      Value apps = obj({{"http", http}});
      if (b.next(4) == 0)
        apps.set("tls", Value::object());
      return obj({{"apps", apps}});
    }
  }
}

struct Call {
  std::string tool;
  Value args = Value::object();
  std::string domain;  // the site the call is about
};

Call genCall(Bytes& b) {
  static const char* const kTools[] = {
      "add_site",           "remove_site",         "update_upstream",
      "add_path_route",     "remove_path_route",   "add_wip_environment",
      "add_request_header", "add_response_header", "add_basic_auth",
      "remove_basic_auth",  "add_file_server",     "update_file_root"};
  static const char* const kUpstreams[] = {"up:2", "http://127.0.0.1:9/",
                                           "https://x:1"};
  static const char* const kPaths[] = {"/a", "/api", "/"};
  Call c;
  c.tool = kTools[b.next(12)];
  c.domain = kCallDomains[b.next(8)];
  c.args.set("domain", c.domain);
  c.args.set("upstream", kUpstreams[b.next(3)]);
  c.args.set("path", kPaths[b.next(3)]);
  c.args.set("project", b.next(2) ? "p" : "");
  c.args.set("port", 3000);
  c.args.set("header", b.next(2) ? "X-A" : "X");
  c.args.set("value", b.next(4) ? "1" : "a\r\nb");
  c.args.set("username", b.next(4) ? (b.next(2) ? "u" : "v") : "u:x");
  c.args.set("password", "p");
  c.args.set("root", b.next(2) ? "/r" : "/s");
  c.args.set("browse", b.next(2) == 1);
  if (c.tool == "add_wip_environment")
    c.domain = routelark::reviewDomain();
  return c;
}

void fail(const char* what, const Call& c, const std::string& detail) {
  std::fprintf(stderr, "INVARIANT BROKEN: %s\n  call: %s %s\n  %s\n", what,
               c.tool.c_str(), routelark::json::toCompact(c.args).c_str(),
               detail.c_str());
  std::abort();
}

// How the tree of the call compares names: a current Caddy serves a Unicode
// name through its punycode host and the other way round.
routelark::MatchRules gRules = routelark::MatchRules::kCurrent;

bool isSiteOf(const Value& route, const std::string& domain) {
  // A name at any position of any host list, or of a route nested in it.
  if (!domain.empty() && routelark::namesHost(route, domain, gRules))
    return true;
  for (const Value& h : route["handle"].asArray()) {
    if (h["handler"].asString() != "subroute")
      continue;
    for (const Value& inner : h["routes"].asArray()) {
      if (isSiteOf(inner, domain))
        return true;
    }
  }
  return false;
}

// The routes held at /config/<path> of a tree: none when missing, null or of
// another kind.
Array routesAt(const Value& tree, const std::string& path) {
  const Value* cur = &tree;
  std::size_t at = std::string("/config/").size();
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos)
      end = path.size();
    cur = cur->find(path.substr(at, end - at));
    if (cur == nullptr)
      return {};
    at = end + 1;
  }
  return cur->asArray();
}

// `text` with each `"domain"` of kDomains written with its first letter
// escaped; with `every`, each one, else every other one.
std::string escapeHosts(std::string text, bool every) {
  for (const char* d : kDomains) {
    std::string plain = std::string("\"") + d + "\"";
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(d[0]));
    std::string escaped = "\"" + std::string(hex) + (d + 1) + "\"";
    bool skip = false;
    for (std::size_t at = text.find(plain); at != std::string::npos;
         at = text.find(plain, at + 1)) {
      if (every || !skip)
        text.replace(at, plain.size(), escaped);
      skip = !skip;
    }
  }
  return text;
}

// `text` with invalid UTF-8 in other strings, and "e.test" as an invalid
// byte (which reads as U+FFFD).
std::string withInvalidBytes(std::string text) {
  const std::pair<std::string, std::string> swaps[] = {
      {"\"/r\"", "\"/\xFF\""},
      {"\"other.test\"", "\"other.test\xC3\""},
      {"\"e.test\"", "\"\xFF\""}};
  for (const auto& [from, to] : swaps) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// Where the routes of `domain` are: their servers and their bytes.
std::string siteMap(Value& tree, const std::string& domain) {
  std::optional<routelark::Site> site = routelark::findSite(tree, domain);
  if (!site)
    return "";
  std::string out;
  for (const routelark::SitePlace& p : site->places) out += p.server + " ";
  for (const Value* r : site->ownRoutes())
    out += routelark::json::toCompact(*r) + " ";
  return out;
}

void checkLookup(const Value& config) {
  using namespace routelark;
  std::string text = json::toCompact(config);
  const std::string texts[] = {text, escapeHosts(text, true),
                               escapeHosts(text, false),
                               withInvalidBytes(text)};
  std::vector<std::string> domains(std::begin(kDomains), std::end(kDomains));
  domains.push_back("D.TEST");
  domains.push_back("*.d.test");
  domains.push_back("\xEF\xBF\xBD");
  domains.push_back("other.test");
  domains.push_back("");
  for (const std::string& t : texts) {
    // A tree built whole is only read; a deferred one is fresh for each
    // domain, since a route once built is read as built.
    Value built = json::parseDirect(t, true).value();
    for (const std::string& d : domains) {
      Value unbuilt = json::parseDeferred(t, true).value();
      if (siteMap(built, d) != siteMap(unbuilt, d)) {
        std::fprintf(stderr, "LOOKUP DIFFERS for \"%s\": %s / %s in\n  %s\n",
                     d.c_str(), siteMap(built, d).c_str(),
                     siteMap(unbuilt, d).c_str(), t.c_str());
        std::abort();
      }
    }
  }
}

// Whether `now` is `was` with the domain taken out of its host lists: the
// same hosts but the domain, in the same order, and no name of the domain.
bool keptOtherNames(const Value& was, const Value& now,
                    const std::string& domain) {
  if (!now.isObject() || isSiteOf(now, domain))
    return false;
  // Or a nested route of the domain gone from a route that names others.
  if (was["match"] == now["match"])
    return true;
  std::vector<std::string> a, b;
  for (const Value& e : was["match"].asArray()) {
    for (const Value& h : e["host"].asArray()) {
      if (!routelark::sameName(h.asString(), domain, gRules))
        a.push_back(h.asString());
    }
  }
  for (const Value& e : now["match"].asArray()) {
    for (const Value& h : e["host"].asArray()) b.push_back(h.asString());
  }
  return !b.empty() && a == b;
}

void checkWrite(const Call& c, const Value& before,
                const routelark::testing::FakeCaddy::Write& w) {
  const std::string prefix = "/config/apps/http/servers/";
  const std::string suffix = "/routes";
  if ((c.tool == "add_site" || c.tool == "add_file_server") &&
      w.path.rfind(prefix, 0) == 0 &&
      w.path.find('/', prefix.size()) == std::string::npos) {
    // A new server entry of its own, listening, holding the one site.
    Value entry = routelark::json::parse(w.body).value();
    if (entry["listen"].asArray().empty() ||
        entry["routes"].asArray().size() != 1 ||
        !isSiteOf(entry["routes"].asArray()[0], c.domain))
      fail("new server entry is not one listening site", c, w.body);
    return;
  }
  if (w.path == "/config/apps/http/servers") {
    // A site on several server entries changes them in one write: each
    // entry's routes are held to the rules of a write of its own.
    Value servers = routelark::json::parse(w.body).value();
    for (const routelark::json::Member& m : servers.asObject()) {
      routelark::testing::FakeCaddy::Write one = w;
      one.path = prefix + m.key + suffix;
      one.body = routelark::json::toCompact(m.value["routes"]);
      if (!(routesAt(before, one.path) == m.value["routes"].asArray()))
        checkWrite(c, before, one);
    }
    return;
  }
  if (w.path.rfind(prefix, 0) != 0 || !w.path.ends_with(suffix) ||
      w.path.find('/', prefix.size()) != w.path.size() - suffix.size()) {
    fail("write outside one server entry's routes", c, w.path);
  }
  Array was = routesAt(before, w.path);
  Array now = routelark::json::parse(w.body)->asArray();
  std::string detail = "path: " + w.path +
                       "\n  before: " + routelark::json::toCompact(Value(was)) +
                       "\n  written: " + w.body;
  if (c.tool == "add_site" || c.tool == "add_file_server") {
    std::size_t k = 0;
    while (k < was.size() && k < now.size() && was[k] == now[k]) ++k;
    if (now.size() != was.size() + 1 || !isSiteOf(now[k], c.domain))
      fail("new site is not one inserted site route", c, detail);
    for (std::size_t i = k; i < was.size(); ++i) {
      if (!(was[i] == now[i + 1]))
        fail("new site moved or changed a route", c, detail);
    }
  } else if (c.tool == "remove_site") {
    std::size_t j = 0, dropped = 0;
    for (const Value& r : was) {
      if (j < now.size() && r == now[j]) {
        ++j;
      } else if (isSiteOf(r, c.domain) && j < now.size() &&
                 keptOtherNames(r, now[j], c.domain)) {
        // The name taken out of a route that serves others too.
        ++j;
        ++dropped;
      } else if (isSiteOf(r, c.domain)) {
        ++dropped;
      } else {
        fail("remove_site dropped or changed another route", c, detail);
      }
    }
    if (j != now.size() || dropped == 0)
      fail("remove_site wrote routes it did not read", c, detail);
  } else {
    // A route of the name alone may go in front of a route it shares with
    // other hosts (a path route, a guard, a header rule, a proxy's copy).
    // A route of the name with its matchers kept, and not followed by the
    // route that was there, is read first as that route changed in place
    // (a guard added to it), not as a new one.
    for (bool aligned : {true, false}) {
      for (std::size_t i = 0; i < now.size() && now.size() > was.size();) {
        if ((i < was.size() && was[i] == now[i]) ||
            !isSiteOf(now[i], c.domain) ||
            (aligned && i < was.size() && was[i]["match"] == now[i]["match"] &&
             !(i + 1 < now.size() && now[i + 1] == was[i]))) {
          ++i;
          continue;
        }
        bool alone = true;
        for (const Value& e : now[i]["match"].asArray()) {
          for (const Value& h : e["host"].asArray())
            alone =
                alone && routelark::sameName(h.asString(), c.domain, gRules);
        }
        if (!alone)
          fail("a new route is not the domain's alone", c, detail);
        now.erase(now.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // A removed path route of the name and the path goes whole.
    if (c.tool == "remove_path_route" && now.size() < was.size()) {
      std::size_t gone = 0;
      for (const Value& r : was)
        gone += isSiteOf(r, c.domain) &&
                std::find(now.begin(), now.end(), r) == now.end();
      if (gone < was.size() - now.size())
        fail("remove_path_route dropped another route", c, detail);
      return;
    }
    if (now.size() != was.size())
      fail("edit changed the number of routes", c, detail);
    for (std::size_t i = 0; i < was.size(); ++i) {
      if (was[i] == now[i])
        continue;
      if (!isSiteOf(was[i], c.domain) || !isSiteOf(now[i], c.domain) ||
          !(was[i]["match"] == now[i]["match"])) {
        fail("edit changed a route that is not the domain's site", c, detail);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace routelark;
  // One admin API and one session for the whole run; each input starts from
  // its own tree.
  static testing::FakeCaddy* caddy = [] {
    unsetenv("REVIEW_DOMAIN");
    return new testing::FakeCaddy();
  }();
  static std::ostringstream* out = new std::ostringstream();
  static MCPServer* server =
      new MCPServer(CaddyClient("http://localhost:2019", caddy->transport(),
                                std::chrono::milliseconds(5000)),
                    *out);

  Bytes b{data, size};
  caddy->reset(genConfig(b), size % 2 == 1
                                 ? testing::FakeCaddy::Version::kCurrent
                                 : testing::FakeCaddy::Version::k2_6);
  checkLookup(caddy->config());
  for (int n = 0; n < 8 && b.more(); ++n) {
    Call c = genCall(b);
    Value before = caddy->config();
    gRules = rulesOf(before);
    Value req = Value::object();
    req.set("id", 1);
    req.set("jsonrpc", "2.0");
    req.set("method", "tools/call");
    Value params = Value::object();
    params.set("arguments", c.args);
    params.set("name", c.tool);
    req.set("params", params);
    std::istringstream in(json::toCompact(req) + "\n");
    out->str("");
    server->serve(in);

    std::string reply = out->str();
    if (reply.empty() || reply.back() != '\n' ||
        reply.find('\n') != reply.size() - 1) {
      fail("not exactly one reply line", c, reply);
    }
    Result<Value> parsed = json::parse(reply);
    if (!parsed.ok())
      fail("reply is not JSON", c, reply);
    bool isError = parsed->find("error") != nullptr;
    if (!isError && parsed->find("result") == nullptr)
      fail("reply is neither a result nor an error", c, reply);

    std::vector<testing::FakeCaddy::Write> applied;
    for (const testing::FakeCaddy::Write& w : caddy->takeWrites()) {
      if (!w.validJson)
        fail("write body is not JSON", c, w.body);
      if (w.status == 200)
        applied.push_back(w);
    }
    if (isError && !applied.empty())
      fail("failed call changed the configuration", c,
           reply + "  wrote: " + applied[0].path + " " + applied[0].body);
    if (!isError && applied.size() != 1)
      fail("successful call did not write exactly once", c, reply);
    if (!isError)
      checkWrite(c, before, applied[0]);
  }
  return 0;
}
