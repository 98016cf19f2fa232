/*
 * Makes Caddy configurations, from a seeded random generator or by reworking an adapted Caddyfile,
 * and compares a running Caddy's answers with the model's. Both makers return a Scenario holding
 * the configuration plus the names, paths and knobs gathered while its routes were built or
 * walked. judge loads it through loadAndWait, reads the configuration back from Caddy, and sets
 * predict's reading of the model beside what observe receives. Verdicts wait until the whole
 * family has run, because an unknown is judged against the other samples of its group. The
 * connection map and load counter are globals without locks, so calls must come from one thread.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "caddy_env.h"
#include "differential.h"
#include "model_adapter.h"

namespace routelark::testing::diff {
namespace {

// Every authentication handler holds the one account ann:pw (bcrypt, cost
// 4); requests go without and with its credentials.
constexpr const char* kHash =
    "$2b$04$ovLR6kzR9h4r3z3/YFPRQuTx976t7WUoPVCIE9aKZF03ygMAVHRhC";
constexpr const char* kCredentials = "Basic YW5uOnB3";  // ann:pw

const char* const kHosts[] = {"a.test",    "b.test",   "shop.test",
                              "blog.test", "*.w.test", "x.w.test"};
// Names sent to every generated configuration. B.test checks that case is ignored, y.w.test fits
// the wildcard but no exact host, and none.test fits no entry of kHosts.
const char* const kProbeNames[] = {"a.test",    "B.test",   "shop.test",
                                   "blog.test", "x.w.test", "y.w.test",
                                   "none.test"};
const char* const kPatterns[] = {
    "/api/*",  "/api",   "/static/*", "*.css",     "/a*b",  "/old-*",
    "/x/*/y",  "/docs*", "*admin*",   "/",         "/f?o",  "/legacy/*",
    "/API/v*", "/*",     "*a*b",      "/api/*/x*", "/a*b*c"};
const char* const kRewriteTargets[] = {"/api/x", "/static/a.css", "/legacy/z",
                                       "/rw/done"};
const char* const kStripped[] = {"/api", "/static", "/old-"};

json::Value strings(std::initializer_list<std::string> items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Keys are raw pointers read before the call returns, so a caller may pass c_str() of a temporary.
// Elements of an initializer_list are const, so values are copied into the object even when the
// caller moved them into the list.
json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> m) {
  json::Value v = json::Value::object();
  for (const auto& [k, x] : m) v.set(k, x);
  return v;
}

// Since the account is the same in each handler made here, one Authorization header gets a request
// through however many of them it meets.
json::Value authentication() {
  json::Value account = obj({{"username", "ann"}, {"password", kHash}});
  return obj(
      {{"handler", "authentication"},
       {"providers",
        obj({{"http_basic", obj({{"accounts", json::Value(json::Array{
                                                  std::move(account)})}})}})}});
}

// Draws everything from one random stream, so a seed gives the same configuration as long as the
// draws keep their number and order; an added or moved draw changes whatever follows it. Knobs,
// patterns and rewrite targets are recorded as a side effect of building routes.
class Generator {
 public:
  Generator(std::uint32_t seed, bool remoteIpMatches,
            std::vector<std::string> upstreams)
      : rng_(seed),
        remoteMatches_(remoteIpMatches),
        upstreams_(std::move(upstreams)) {}

  // The routes of both servers must be built before names, paths and knobs are copied out, since
  // building them fills knobs_, patterns_ and targets_.
  Scenario run(const Ports& ports) {
    Scenario s;
    // With automatic HTTPS disabled and no TLS policy, this entry speaks plain HTTP on the HTTPS
    // port, which observe's plain client needs.
    json::Value https =
        obj({{"listen", strings({"127.0.0.1:" + std::to_string(ports.https)})},
             {"automatic_https", obj({{"disable", true}})},
             {"routes", topRoutes(2, 5)}});
    json::Value http =
        obj({{"listen", strings({"127.0.0.1:" + std::to_string(ports.http)})},
             {"automatic_https", obj({{"disable", true}})},
             {"routes", topRoutes(0, 3)}});
    json::Value servers = obj({{"srv0", std::move(https)}, {"srv1", http}});
    json::Value httpApp = obj({{"http_port", ports.http},
                               {"https_port", ports.https},
                               {"servers", std::move(servers)}});
    s.apps = obj({{"http", std::move(httpApp)}});
    for (const char* n : kProbeNames) s.names.emplace_back(n);
    s.paths = pathsFor(patterns_);
    // Rewrite targets are also requested directly, which shows what the routes do with such a path
    // when no rewrite led there.
    for (const std::string& t : targets_) {
      if (std::find(s.paths.begin(), s.paths.end(), t) == s.paths.end())
        s.paths.push_back(t);
    }
    s.knobs = knobs_;
    return s;
  }

  // Also the limiter in unknownMatcher: once set, no second remote_ip matcher is made, so turning
  // the range turns a single matcher.
  bool usesRemoteIp = false;
  bool authenticates = false;

 private:
  // The engine's output is fixed by the C++ standard while that of the library distributions is
  // not, so a plain remainder keeps a seed's meaning across standard libraries. n must not be 0.
  std::size_t pick(std::size_t n) { return rng_() % n; }
  bool chance(unsigned percent) { return rng_() % 100 < percent; }
  template <class T, std::size_t N>
  std::string one(const T (&items)[N]) {
    return items[pick(N)];
  }
  // Each pattern drawn is remembered, so that pathsFor can later make requests that fit it.
  std::string pattern() {
    std::string p = one(kPatterns);
    patterns_.push_back(p);
    return p;
  }

  // One to three different hosts. Duplicates are drawn again, which ends because kHosts has six
  // different entries; the count asked for must not exceed that.
  json::Value hostList() {
    std::vector<std::string> hosts;
    for (std::size_t n = 1 + pick(3); hosts.size() < n;) {
      std::string h = one(kHosts);
      if (std::find(hosts.begin(), hosts.end(), h) == hosts.end())
        hosts.push_back(h);
    }
    json::Array a(hosts.begin(), hosts.end());
    return json::Value(std::move(a));
  }

  // A matcher the model cannot evaluate, tied to a knob of the request.
  void unknownMatcher(json::Value& entry) {
    // Kinds 1 and 2 give an expression and a query knob, 0 a header knob. Kind 3 gives remote_ip
    // the first time and a header knob afterwards. Once there are three knobs, a plain path
    // pattern is used instead, which holds the settings at 2^3 = 8, or 16 with credentials.
    std::size_t kind = pick(4);
    // Numbered by position among the knobs whatever their type, so names do not collide: X-K1,
    // then k2, then X-K3.
    std::string n = std::to_string(knobs_.size() + 1);
    if (kind == 3 && !usesRemoteIp) {
      usesRemoteIp = true;
      // Requests come from loopback, so the first range fits them and the second does not. No draw
      // depends on the choice, so both configurations of a seed are otherwise equal.
      entry.set("remote_ip",
                obj({{"ranges", strings({remoteMatches_ ? "127.0.0.1/32"
                                                        : "192.0.2.1/32"})}}));
    } else if (knobs_.size() >= 3) {
      entry.set("path", strings({pattern()}));
    } else if (kind == 2) {
      knobs_.push_back({true, "k" + n});
      entry.set("query", obj({{knobs_.back().name.c_str(), strings({"on"})}}));
    } else if (kind == 1) {
      knobs_.push_back({false, "X-K" + n});
      entry.set("expression",
                "{http.request.header." + knobs_.back().name + "} == 'on'");
    } else {
      knobs_.push_back({false, "X-K" + n});
      entry.set("header", obj({{knobs_.back().name.c_str(), strings({"on"})}}));
    }
  }

  // Top-level entries lean on hosts (85% against 25%) and nested ones on paths (60% against 25%),
  // so subroutes mostly divide what a host match let in.
  json::Value entry(int depth) {
    json::Value e = json::Value::object();
    if (chance(depth == 0 ? 85 : 25))
      e.set("host", hostList());
    if (chance(depth == 0 ? 25 : 60)) {
      json::Value paths = strings({pattern()});
      if (chance(30))
        paths.arr().emplace_back(pattern());
      e.set("path", std::move(paths));
    }
    if (chance(12)) {
      json::Value inner = json::Value::object();
      if (chance(80))
        inner.set("path", strings({pattern()}));
      else
        unknownMatcher(inner);
      e.set("not", json::Value(json::Array{std::move(inner)}));
    }
    if (chance(15))
      unknownMatcher(e);
    // An entry that drew nothing gets a path, so none is left without a matcher.
    if (e.asObject().empty())
      e.set("path", strings({pattern()}));
    return e;
  }

  // Of ten kinds, 0 to 5 set a marking header, 6 asks for credentials, and 7 to 9 rewrite, half by
  // a new URI and half by stripping a prefix. A rewrite leaves no mark of its own; it shows
  // through the routes that match afterwards.
  json::Value guard() {
    std::size_t kind = pick(10);
    if (kind == 6) {
      authenticates = true;
      return authentication();
    }
    if (kind >= 7) {
      if (chance(50)) {
        targets_.push_back(one(kRewriteTargets));
        return obj({{"handler", "rewrite"}, {"uri", targets_.back()}});
      }
      return obj(
          {{"handler", "rewrite"}, {"strip_path_prefix", one(kStripped)}});
    }
    // The counter is shared with responder, so a number appears once in a configuration, as a mark
    // or as a body: X-G-1, then R2.
    std::string name = "X-G-" + std::to_string(++ids_);
    return obj(
        {{"handler", "headers"},
         {"response", obj({{"set", obj({{name.c_str(), strings({"1"})}})}})}});
  }

  // A static_response of its own; with upstreams to give, now and then a
  // proxy to one no other handler uses.
  json::Value responder() {
    // The chance is drawn only while upstreams remain, so the same seed takes another course with
    // upstreams than without. Popping the entry keeps two proxies from sharing one, so the
    // answering body identifies the proxy.
    if (!upstreams_.empty() && chance(60)) {
      json::Value up = obj({{"dial", upstreams_.back()}});
      upstreams_.pop_back();
      return obj({{"handler", "reverse_proxy"},
                  {"upstreams", json::Value(json::Array{std::move(up)})}});
    }
    return obj({{"handler", "static_response"},
                {"body", "R" + std::to_string(++ids_)}});
  }

  json::Value route(int depth) {
    json::Value r = json::Value::object();
    // Without a match a route takes every request that reaches it; that is rarer at the top (8%),
    // where it could hide the routes after it.
    if (!(depth > 0 ? chance(25) : chance(8))) {
      json::Array entries{entry(depth)};
      // The entries of a match are alternatives, so a second one widens the route.
      if (chance(20))
        entries.push_back(entry(depth));
      r.set("match", json::Value(std::move(entries)));
    }
    json::Array handle;
    for (std::size_t n = pick(3); n > 0; --n) handle.push_back(guard());
    // Tails 0 to 4 end in a responder, 5 to 7 in a subroute, and 8 and 9 in nothing, so the
    // request may go on. At depth 2, tails 5 to 7 give a responder instead, which bounds the
    // nesting.
    std::size_t tail = pick(10);
    if (tail >= 5 && tail <= 7 && depth < 2) {
      handle.push_back(
          obj({{"handler", "subroute"}, {"routes", routes(depth + 1, 1, 4)}}));
      // This responder is reached only by requests that no route of the subroute answered.
      if (chance(20))
        handle.push_back(responder());
    } else if (tail < 8) {
      handle.push_back(responder());
    }
    // No guards (1 in 3) and an empty tail (2 in 10) meet in about 1 route of 15; a guard then
    // fills the list.
    if (handle.empty())
      handle.push_back(guard());
    r.set("handle", json::Value(std::move(handle)));
    if (chance(depth == 0 ? 50 : 25))
      r.set("terminal", true);
    // Two names among at most four sibling routes make shared groups likely. Of the routes in one
    // group, Caddy runs just the first that matches.
    if (depth > 0 && chance(30))
      r.set("group", "g" + std::to_string(1 + pick(2)));
    return r;
  }

  // The count includes both ends: min 1 and max 4 give 1 + pick(4), so 1 to 4. max must not be
  // below min.
  json::Value routes(int depth, std::size_t min, std::size_t max) {
    json::Array a;
    for (std::size_t n = min + pick(max - min + 1); n > 0; --n)
      a.push_back(route(depth));
    return json::Value(std::move(a));
  }

  // A server entry's routes, now and then behind a non-terminal headers
  // route for several names (the HSTS shape).
  json::Value topRoutes(std::size_t min, std::size_t max) {
    json::Value a = routes(0, min, max);
    if (chance(25)) {
      // Built last but put first. Braced lists are evaluated left to right, so the hosts are drawn
      // before the guard. The guard may also be a rewrite or an authentication handler, which then
      // acts ahead of the other routes.
      json::Value front =
          obj({{"match", json::Value(json::Array{obj({{"host", hostList()}})})},
               {"handle", json::Value(json::Array{guard()})}});
      a.arr().insert(a.arr().begin(), std::move(front));
    }
    return a;
  }

  std::mt19937 rng_;
  bool remoteMatches_;
  std::vector<std::string> upstreams_;
  int ids_ = 0;
  std::vector<Knob> knobs_;
  std::vector<std::string> patterns_;
  std::vector<std::string> targets_;
};

// The marks of guards (X-G-n) and of headers the tools add (X-T-…).
bool isMark(const std::string& header) {
  // Takes either case, since header names are case-insensitive. The length check keeps the
  // indexing in range and asks for at least one character after the second hyphen. Knob headers
  // such as X-K1 do not count.
  return header.size() > 4 && (header[0] == 'X' || header[0] == 'x') &&
         header[1] == '-' &&
         (header[2] == 'G' || header[2] == 'g' || header[2] == 'T' ||
          header[2] == 't') &&
         header[3] == '-';
}

}  // namespace

// For example: 200 "R4" [X-G-1 X-G-3].
std::string Outcome::text() const {
  std::string out = std::to_string(status) + " \"" + body + "\" [";
  for (std::size_t i = 0; i < guards.size(); ++i)
    out += (i ? " " : "") + guards[i];
  return out + "]";
}

namespace {
// One kept-alive connection per port; a new one where it fails, as right
// after a load, when Caddy closes the old server's connections.
std::map<int, std::unique_ptr<httplib::Client>> clients;
}  // namespace

void freshConnections() { clients.clear(); }

// Tries up to three times, 20 ms apart. If all fail, the outcome keeps status 0, which equals no
// prediction, as predict gives 200 or 401; a dead connection therefore shows up as a disagreement.
Outcome observe(int port, const std::string& host, const std::string& target,
                const std::map<std::string, std::string>& headers) {
  httplib::Headers h{{"Host", host}};
  for (const auto& [k, v] : headers) h.emplace(k, v);
  auto once = [&] {
    // A reference into the map, so the reset below empties the stored slot and the next attempt
    // opens a new connection.
    std::unique_ptr<httplib::Client>& c = clients[port];
    if (!c) {
      c = std::make_unique<httplib::Client>("127.0.0.1", port);
      c->set_keep_alive(true);
      c->set_connection_timeout(std::chrono::seconds(2));
      c->set_read_timeout(std::chrono::seconds(5));
    }
    httplib::Result r = c->Get(target, h);
    if (!r)
      c.reset();
    return r;
  };
  httplib::Result r = once();
  for (int attempt = 1; attempt < 3 && !r; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = once();
  }
  Outcome o;
  if (!r)
    return o;
  o.status = r->status;
  o.body = r->body;
  for (const auto& [k, v] : r->headers) {
    std::string name = k;
    if (isMark(name)) {
      // Puts the fixed letters in upper case, so x-g-12 compares equal to the model's X-G-12.
      // Header values are ignored.
      name[0] = 'X';
      name[2] = static_cast<char>(std::toupper(name[2]));
      o.guards.push_back(name);
    }
  }
  std::sort(o.guards.begin(), o.guards.end());
  // A header sent with several values arrives as several entries, and order carries no meaning
  // here, hence the sort and the removal of duplicates. predict does the same, so the two lists
  // compare directly.
  o.guards.erase(std::unique(o.guards.begin(), o.guards.end()), o.guards.end());
  return o;
}

namespace {

// The handlers this suite knows to pass the request on.
bool passing(const std::string& kind) {
  // Used twice: predict stops at a kind outside this set, and Judgeable::handler replaces such a
  // kind with a static_response. A change here alters both the predictions and the fixtures.
  static const std::set<std::string> kPassing = {
      "headers",    "authentication", "encode",
      "vars",       "rewrite",        "request_body",
      "map",        "push",           "templates",
      "intercept",  "tracing",        "log_append",
      "log_filter", "metrics",        "copy_response_headers"};
  return kPassing.count(kind) != 0;
}

// What the model's handler list means for a client.
Outcome predict(const ModelAnswer& m, bool credentials) {
  // Starts from the empty 200 that Caddy gives when no handler answers. Handlers then apply in
  // order until one answers, so marks set before that point are kept and those after it are not
  // collected.
  Outcome o{200, "", {}};
  for (const json::Value* h : m.handlers) {
    const std::string& kind = (*h)["handler"].asString();
    if (kind == "headers") {
      for (const json::Member& s : (*h)["response"]["set"].asObject()) {
        if (isMark(s.key))
          o.guards.push_back(s.key);
      }
    } else if (kind == "authentication" && !credentials) {
      o.status = 401;
      break;
    } else if (kind == "static_response") {
      o.body = (*h)["body"].asString();
      break;
    } else if (!passing(kind)) {
      // A placeholder naming the kind, such as <reverse_proxy answers>, because the model does not
      // say what body such a handler sends.
      o.body = "<" + kind + " answers>";
      break;
    }
  }
  std::sort(o.guards.begin(), o.guards.end());
  o.guards.erase(std::unique(o.guards.begin(), o.guards.end()), o.guards.end());
  return o;
}

// The number after the last colon of the first address that has one, or 0 if none has. atoi stops
// at a non-digit, so a port range yields its first port.
int portOf(const json::Value& server) {
  for (const json::Value& a : server["listen"].asArray()) {
    const std::string& s = a.asString();
    std::size_t colon = s.rfind(':');
    if (colon != std::string::npos)
      return std::atoi(s.c_str() + colon + 1);
  }
  return 0;
}

// Makes each load's sentinel body different, so the previous configuration's sentinel cannot pass
// for the new one.
int loads = 0;

struct Sample {
  std::string request;  // as a line names it
  Outcome caddy, model;
  bool unknown = false;
  std::string why;
  bool credentials = false;
  // When not empty, judge goes by this alone and ignores both model and unknown.
  std::vector<Outcome> either;  // the model's answers under either rule
};

}  // namespace

std::vector<std::string> pathsFor(const std::vector<std::string>& patterns) {
  std::vector<std::string> out{"/", "/other/page"};
  auto add = [&](std::string p) {
    if (p.empty() || p[0] != '/')
      p.insert(0, "/");
    if (std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  };
  for (const std::string& pattern : patterns) {
    if (pattern == "*")
      continue;
    // Empty, one segment and two segments: the last shows whether a star reaches across a slash.
    for (const char* fill : {"", "zz", "q/r"}) {
      std::string p;
      for (char c : pattern) {
        if (c == '*')
          p += fill;
        else if (c == '?')
          p += 'o';
        else
          p += c;
      }
      add(p);
    }
    if (std::size_t star = pattern.find('*'); star != std::string::npos) {
      std::string prefix = pattern.substr(0, star);
      while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
      // A question mark sent in a target would begin the query, so a prefix holding one is left
      // out. A pattern that begins with its star has an empty prefix and adds none.
      if (!prefix.empty() && prefix.find('?') == std::string::npos)
        add(prefix);
    }
    std::string upper = pattern;
    for (char& c : upper)
      c = c == '*' ? 'Z' : c == '?' ? 'O' : static_cast<char>(std::toupper(c));
    add(upper);
  }
  return out;
}

Scenario generate(std::uint32_t seed, bool remoteIpMatches, const Ports& ports,
                  bool* usesRemoteIp,
                  const std::vector<std::string>& upstreams) {
  Generator g(seed, remoteIpMatches, upstreams);
  Scenario s = g.run(ports);
  s.label = "seed " + std::to_string(seed);
  // Known only after run, which sets both flags while drawing handlers and matchers.
  s.authentication = g.authenticates;
  if (usesRemoteIp != nullptr)
    *usesRemoteIp = g.usesRemoteIp;
  return s;
}

// Takes the apps by value, because the sentinel is added to them and the caller's scenario must
// stay as it was.
void loadAndWait(json::Value apps) {
  std::string token = "ready " + std::to_string(++loads);
  json::Value sentinel = obj(
      {{"match", json::Value(json::Array{
                     obj({{"host", strings({"ready.sentinel.invalid"})}})})},
       {"handle", json::Value(json::Array{
                      obj({{"handler", "static_response"}, {"body", token}})})},
       {"terminal", true}});
  std::vector<int> ports;
  json::Value* http = apps.find("http");
  json::Value* servers = http ? http->find("servers") : nullptr;
  if (servers != nullptr) {
    for (json::MemberRef m : servers->members()) {
      json::Value* routes = m.value.find("routes");
      // A server without routes gets an array, so that it too can carry the sentinel.
      if (routes == nullptr || !routes->isArray())
        routes = &m.value.set("routes", json::Value::array());
      routes->arr().insert(routes->arr().begin(), sentinel);
      ports.push_back(portOf(m.value));
    }
  }
  json::Value config = json::Value::object();
  config.set("apps", std::move(apps));
  caddy->load(std::move(config));
  // An old server may still answer just after a load, so each port is polled until this load's
  // token comes back. Each has its own five seconds, after which the wait ends either way.
  for (int port : ports) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (observe(port, "ready.sentinel.invalid", "/", {}).body != token &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> judge(const std::vector<Scenario>& family) {
  // Per server entry, host and path: every setting of the knobs, in every
  // configuration of the family.
  std::map<std::string, std::vector<Sample>> groups;
  // Groups in the order first met, so the lines follow the run and not the map's sorting.
  std::vector<std::string> order;
  for (const Scenario& s : family) {
    loadAndWait(s.apps);
    // The model is given what Caddy says it holds, sentinel included, and not the scenario's own
    // copy.
    json::Value config = caddy->config();
    const json::Value* servers = serversIn(config);
    if (servers == nullptr)
      return {s.label + ": Caddy holds no servers after the load"};
    for (const json::Member& server : servers->asObject()) {
      int port = portOf(server.value);
      for (const std::string& host : s.names) {
        for (const std::string& path : s.paths) {
          // The label is left out, so samples from both remote_ip settings share a group and the
          // turned range counts as one more knob.
          std::string key = server.key + " " + host + " " + path;
          if (groups.find(key) == groups.end())
            order.push_back(key);
          // Bit 0 stands for the credentials and bit k + 1 for knob k. With two knobs there are 2
          // << 2 = 8 values; 5 (binary 101) sends credentials and the second knob. Each further
          // knob doubles the requests.
          for (std::size_t bits = 0; bits < (std::size_t{2} << s.knobs.size());
               ++bits) {
            // The lowest bit sends the account's credentials.
            bool credentials = (bits & 1) != 0;
            if (credentials && !s.authentication)
              continue;
            ModelRequest req{server.key, host, path};
            std::string shown;
            if (credentials) {
              req.headers["Authorization"] = kCredentials;
              shown += " (with credentials)";
            }
            for (std::size_t k = 0; k < s.knobs.size(); ++k) {
              if ((bits & (std::size_t{2} << k)) == 0)
                continue;
              const Knob& knob = s.knobs[k];
              if (knob.query) {
                // Query knobs are not added to shown, as the target already names them.
                req.query += (req.query.empty() ? "" : "&") + knob.name + "=on";
              } else {
                req.headers[knob.name] = "on";
                shown += " " + knob.name + ": on";
              }
            }
            std::string target =
                path + (req.query.empty() ? "" : "?" + req.query);
            Sample sample;
            sample.credentials = credentials;
            sample.request = s.label + ": " + server.key + " (port " +
                             std::to_string(port) + ") GET " + host + target +
                             shown;
            ModelAnswer m = modelAnswer(config, req);
            sample.unknown = m.unknown;
            sample.why = m.why;
            sample.model = predict(m, credentials);
            for (const ModelAnswer& e : m.either)
              sample.either.push_back(predict(e, credentials));
            sample.caddy = observe(port, host, target, req.headers);
            // A disagreement is asked for once more, so that a passing disturbance is not
            // reported; the second answer is the one that counts.
            if (!m.unknown && !(sample.model == sample.caddy))
              sample.caddy = observe(port, host, target, req.headers);
            groups[key].push_back(std::move(sample));
          }
        }
      }
    }
  }
  std::vector<std::string> out;
  for (const std::string& key : order) {
    const std::vector<Sample>& g = groups[key];
    // Whether the knobs change Caddy's answer, with the same credentials.
    bool varies = false;
    // Samples are compared only under equal credentials: a 401 against a 200 comes from the
    // credentials and must not excuse an unknown.
    for (const Sample& x : g) {
      for (const Sample& y : g)
        varies =
            varies || (x.credentials == y.credentials && !(x.caddy == y.caddy));
    }
    // A group yields at most one line, as each report leaves the loop; the remaining settings
    // would mostly repeat it.
    for (const Sample& x : g) {
      // A Caddy that follows either rule is right.
      if (!x.either.empty()) {
        if (std::none_of(x.either.begin(), x.either.end(),
                         [&](const Outcome& o) { return o == x.caddy; })) {
          out.push_back(x.request + ": Caddy " + x.caddy.text() +
                        ", which the model gives under neither rule");
          break;
        }
        continue;
      }
      // An unknown passes when the knobs do change Caddy's answer, since the model then has a real
      // reason not to decide.
      if (x.unknown && !varies) {
        out.push_back(x.request + ": the model cannot tell (" + x.why +
                      ") where no setting of the knobs changes Caddy's " +
                      x.caddy.text());
        break;
      }
      if (!x.unknown && !(x.model == x.caddy)) {
        out.push_back(x.request + ": Caddy " + x.caddy.text() + ", model " +
                      x.model.text());
        break;
      }
    }
  }
  return out;
}

namespace {

// A label in punycode (RFC 3492), as a client sends a Unicode name.
std::string punycode(const std::u32string& label) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26;
  auto digit = [](std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
  };
  // The ASCII characters come first, then a hyphen if there were any. The rest is encoded as
  // insertions into them: bücher starts as bcher- and ends as bcher-kva.
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80)
      out += static_cast<char>(c);
  }
  std::size_t basic = out.size(), done = basic;
  if (basic > 0)
    out += '-';
  std::uint32_t n = 128, delta = 0, bias = 72;
  while (done < label.size()) {
    // Finds the smallest code point not yet encoded, since insertions go in rising order of code
    // point.
    std::uint32_t m = 0x10FFFF;
    for (char32_t c : label) {
      if (c >= n && c < m)
        m = c;
    }
    // Moving on by one code point costs a step for each place it could be inserted. For ü (252)
    // among five letters that is (252 - 128) * 6 = 744; the b before it adds one more, making 745.
    delta += (m - n) * static_cast<std::uint32_t>(done + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n)
        ++delta;
      if (c != n)
        continue;
      std::uint32_t q = delta;
      // Writes q with the low digit first, ending at the first digit below its threshold t. 745
      // gives 1 + 744 % 35 = 10, k; then 21, v; then 0, a.
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = k <= bias           ? kTMin
                          : k >= bias + kTMax ? kTMax
                                              : k - bias;
        if (q < t)
          break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      // Bias adaptation.
      delta = done == basic ? delta / 700 : delta / 2;
      delta += delta / static_cast<std::uint32_t>(done + 1);
      std::uint32_t k = 0;
      while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
      }
      bias = k + (kBase - kTMin + 1) * delta / (delta + 38);
      delta = 0;
      // Must follow the bias adaptation, which compares done with basic to recognise the first
      // insertion.
      ++done;
    }
    ++delta;
    ++n;
  }
  return "xn--" + out;
}

// A host as a client sends it: Unicode labels in punycode.
std::string asciiHost(const std::string& host) {
  std::string out;
  std::size_t start = 0;
  // The comparison lets an empty last label through, so a trailing dot survives. ASCII labels are
  // copied unchanged, a star included.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string label = host.substr(start, dot - start);
    std::u32string wide;
    bool unicode = false;
    for (std::size_t i = 0; i < label.size();) {
      unsigned char c = static_cast<unsigned char>(label[i]);
      // The lead byte gives the length of the UTF-8 sequence, and the mask keeps its payload bits:
      // 0x1F for two bytes, 0x0F for three, 0x07 for four.
      int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
      for (int k = 1; k < len && i + static_cast<std::size_t>(k) < label.size();
           ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(
                              label[i + static_cast<std::size_t>(k)]) &
                          0x3F);
      unicode = unicode || len > 1;
      wide += cp;
      i += static_cast<std::size_t>(len);
    }
    out += (out.empty() && start == 0 ? "" : ".") +
           (unicode ? punycode(wide) : label);
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  return out;
}

// Walks a Caddyfile's adapted routes, making them judgeable.
struct Judgeable {
  std::string gateway;
  int ids = 0;
  std::vector<Knob> knobs;
  std::vector<std::string> hosts, patterns, targets;
  bool authenticates = false;
  // The file the last file matcher could find: its last try_files entry
  // without a placeholder.
  std::string fileFound = "/index.html";

  // Of a list holding a path placeholder and then index.php, this gives /index.php. Names with a
  // brace are skipped, so the result never contains one, which the replacing loop in handler
  // relies on to end.
  static std::string foundBy(const json::Value& file) {
    std::string found = "/index.html";
    for (const json::Value& t : file["try_files"].asArray()) {
      const std::string& name = t.asString();
      if (!name.empty() && name.find('{') == std::string::npos)
        found = name.front() == '/' ? name : "/" + name;
    }
    return found;
  }

  void entry(json::Value& e) {
    if (!e.isObject())
      return;
    json::Value knobbed = json::Value::object();
    // Keys are collected first and erased after the loop, so the object does not change while its
    // members are walked.
    std::vector<std::string> drop;
    for (json::MemberRef m : e.members()) {
      if (m.key == "host") {
        for (const json::Value& h : m.value.asArray())
          hosts.push_back(h.asString());
      } else if (m.key == "path") {
        for (const json::Value& p : m.value.asArray())
          patterns.push_back(p.asString());
      } else if (m.key == "not") {
        // The recursion puts knobs for matchers inside a not into that inner object, so they stay
        // negated.
        for (json::Value& inner : m.value.arr()) entry(inner);
      } else if (m.key != "method") {
        if (m.key == "file")
          fileFound = foundBy(m.value);
        drop.emplace_back(m.key);
      }
    }
    for (const std::string& k : drop) {
      e.erase(k);
      // One knob for each dropped matcher, numbered across the whole configuration, so that judge
      // can turn each of them separately.
      knobs.push_back({false, "X-K" + std::to_string(knobs.size() + 1)});
      knobbed.set(knobs.back().name, strings({"on"}));
    }
    // One header matcher wants all its fields, just as an entry wants all its matchers, so the
    // conjunction is kept. An original header matcher was itself dropped, so this key is free.
    if (!drop.empty())
      e.set("header", std::move(knobbed));
  }

  void routes(json::Value& list) {
    if (!list.isArray())
      return;
    for (json::Value& r : list.arr()) {
      if (!r.isObject())
        continue;
      // Matchers come before handlers, because a rewrite uses the fileFound that its own route's
      // file matcher has just set.
      if (json::Value* m = r.find("match"); m != nullptr && m->isArray()) {
        for (json::Value& e : m->arr()) entry(e);
      }
      json::Value* handle = r.find("handle");
      if (handle == nullptr || !handle->isArray())
        continue;
      for (json::Value& h : handle->arr()) handler(h);
    }
  }

  void handler(json::Value& h) {
    const std::string kind = h["handler"].asString();
    if (kind == "subroute") {
      if (json::Value* inner = h.find("routes"))
        routes(*inner);
    } else if (kind == "headers") {
      // The original header operations are discarded; what remains is a mark telling that this
      // handler ran.
      h = obj({{"handler", "headers"},
               {"response",
                obj({{"set", obj({{("X-G-" + std::to_string(++ids)).c_str(),
                                   strings({"1"})}})}})}});
    } else if (kind == "authentication") {
      // The fixture's own accounts give way to the one whose credentials judge sends.
      h = authentication();
      authenticates = true;
    } else if (kind == "rewrite") {
      // With the file matcher turned into a knob nothing fills its
      // placeholders: the rewrite goes where a found file would take it.
      std::string uri = h["uri"].asString();
      for (std::size_t at = uri.find("{http.matchers.file.");
           at != std::string::npos; at = uri.find("{http.matchers.file.")) {
        std::size_t end = uri.find('}', at);
        // Cuts through the closing brace, or to the end of the string where there is none. With
        // /index.html found, a placeholder followed by ?a=1 becomes /index.html?a=1.
        uri.replace(at, end == std::string::npos ? end : end + 1 - at,
                    fileFound);
        h.set("uri", json::Value(uri));
      }
      // A target that still holds a placeholder cannot be sent as a path, and the query is cut off
      // because paths are sent without one.
      if (!uri.empty() && uri.find('{') == std::string::npos)
        targets.push_back(uri.substr(0, uri.find('?')));
    } else if (kind == "reverse_proxy" && h.find("handle_response")) {
      // The transport goes with the old upstream it was set for; the gateway is reached by the
      // default HTTP one.
      h.set("upstreams", json::Value(json::Array{obj({{"dial", gateway}})}));
      h.erase("transport");
    } else if (!passing(kind)) {
      h = obj({{"handler", "static_response"},
               {"body", "R" + std::to_string(++ids)}});
    }
  }
};

}  // namespace

Scenario judgeable(const std::string& label, json::Value adapted,
                   const std::string& gateway) {
  Judgeable j;
  j.gateway = gateway;
  json::Value apps = adapted["apps"];
  json::Value* http = apps.find("http");
  json::Value* servers = http ? http->find("servers") : nullptr;
  if (servers != nullptr) {
    for (json::MemberRef m : servers->members()) {
      if (json::Value* r = m.value.find("routes"))
        j.routes(*r);
    }
  }
  Scenario s;
  s.label = label;
  s.apps = std::move(apps);
  std::set<std::string> seen;
  for (const std::string& h : j.hosts) {
    std::string name = asciiHost(h);
    // A wildcard is sent as one name it covers: *.w.test becomes x.w.test. Hosts with placeholders
    // are left out, as their value is not known here.
    if (name.starts_with("*."))
      name = "x" + name.substr(1);
    if (name.find('{') == std::string::npos && seen.insert(name).second)
      s.names.push_back(name);
  }
  // Tries the routes that ask for no host, and gives judge something to send when the fixture
  // names none.
  s.names.emplace_back("none.test");
  s.paths = pathsFor(j.patterns);
  for (const std::string& t : j.targets) {
    if (std::find(s.paths.begin(), s.paths.end(), t) == s.paths.end())
      s.paths.push_back(t);
  }
  s.knobs = j.knobs;
  s.authentication = j.authenticates;
  return s;
}

// A file that cannot be opened gives an empty string and no error.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would be found at each new position without end.
void replaceAll(std::string& s, const std::string& from,
                const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

Result<json::Value> fixtureConfig(std::string text, bool caddyfile,
                                  const Ports& ports) {
  if (!caddyfile)
    return json::parse(text);
  // Caddy takes global options only as the first block, so the fixture must not bring a block of
  // its own.
  text = "{\n\tadmin " + caddy->adminHost + "\n\thttp_port " +
         std::to_string(ports.http) + "\n\thttps_port " +
         std::to_string(ports.https) +
         "\n\tauto_https off\n\tdefault_bind 127.0.0.1\n}\n" + text;
  // Adapting is done by the running process through its admin API, so Caddy has to be up first.
  caddy->ensureRunning();
  Result<Response> r =
      NewCaddyClient(caddy->adminHost)
          .doRequest("POST", "/adapt", &text, "text/caddyfile");
  if (!r.ok())
    return r.takeError();
  if (r->status != 200)
    return Error{"adapting: " + r->body};
  Result<json::Value> adapted = json::parse(r->body);
  if (!adapted.ok())
    return adapted;
  // The adapter's reply wraps the configuration in "result".
  json::Value config = (*adapted)["result"];
  json::Value* apps = config.find("apps");
  json::Value* http = apps != nullptr ? apps->find("http") : nullptr;
  json::Value* servers = http != nullptr ? http->find("servers") : nullptr;
  if (servers != nullptr) {
    for (json::MemberRef m : servers->members()) {
      // The adapter asks for TLS on the HTTPS port even with auto_https
      // off; routing is the same in plain HTTP, which needs no certificates.
      m.value.erase("tls_connection_policies");
      m.value.set("automatic_https", obj({{"disable", true}}));
    }
  }
  return config;
}

}  // namespace routelark::testing::diff
