// Each editing tool on generated configurations, judged by traffic: for a
// sample of names, the effect the call claims holds for every request it
// concerns, and every other request answers as before. Proxies go each to
// an upstream of their own, so an answer names the handler that gave it.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "caddy_env.h"
#include "differential.h"
#include "fake_admin.h"

namespace routelark::testing::diff {
namespace {

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A name no route names, matched by the same wildcards as `name`.
std::string twin(const std::string& name) {
  return name.ends_with(".w.test") ? "y.w.test" : "none.test";
}

struct Request {
  std::string server;
  int port = 0;
  std::string host, path;
  bool credentials = false;
};

// The proxy an answer came from ("p3" of "p3 /x"), or "".
std::string proxyOf(const Outcome& o) {
  if (o.status != 200 || o.body.size() < 2 || o.body[0] != 'p')
    return "";
  return o.body.substr(0, o.body.find(' '));
}

Outcome withoutMark(Outcome o, const std::string& mark) {
  o.guards.erase(std::remove(o.guards.begin(), o.guards.end(), mark),
                 o.guards.end());
  return o;
}

// The names a reply says the edit also reaches: " (also serves: A, B)".
std::vector<std::string> alsoServes(const std::string& reply) {
  std::vector<std::string> out;
  std::size_t at = reply.find("(also serves: ");
  if (at == std::string::npos)
    return out;
  std::string list = reply.substr(at + 14, reply.find(')', at) - at - 14);
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = list.find(", ", start);
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos)
      break;
    start = comma + 2;
  }
  return out;
}

bool hostsName(const json::Value& v, const std::string& name) {
  if (v.isObject()) {
    for (const json::Member& m : v.asObject()) {
      if (m.key == "host") {
        for (const json::Value& h : m.value.asArray()) {
          if (sameName(h.asString(), name))
            return true;
        }
      }
      if (hostsName(m.value, name))
        return true;
    }
  } else if (v.isArray()) {
    for (const json::Value& x : v.asArray()) {
      if (hostsName(x, name))
        return true;
    }
  }
  return false;
}

class ToolsOnGenerated : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 12; ++i) {
      ups.push_back(std::make_unique<EchoUpstream>("p" + std::to_string(i)));
      dials.push_back(ups.back()->dial());
    }
  }

  // Every request of the scenario once: plain, and with the account's
  // credentials where an authentication handler is.
  std::map<std::string, Outcome> answerAll() {
    std::map<std::string, Outcome> out;
    for (const Request& r : requests)
      out[key(r)] = observe(r.port, r.host, r.path, headersOf(r));
    return out;
  }

  static std::string key(const Request& r) {
    return r.server + " " + r.host + r.path + (r.credentials ? " (ann)" : "");
  }
  static std::map<std::string, std::string> headersOf(const Request& r) {
    if (!r.credentials)
      return {};
    return {{"Authorization", basic("ann", "pw")}};
  }

  void requestsOf(const Scenario& s, const json::Value& config) {
    requests.clear();
    for (const json::Member& server :
         config["apps"]["http"]["servers"].asObject()) {
      int port = 0;
      for (const json::Value& a : server.value["listen"].asArray()) {
        const std::string& l = a.asString();
        port = std::atoi(l.c_str() + l.rfind(':') + 1);
      }
      std::vector<std::string> paths = s.paths;
      paths.emplace_back("/zz-new/x");
      for (const std::string& host : s.names) {
        for (const std::string& path : paths) {
          requests.push_back({server.key, port, host, path});
          if (s.authentication)
            requests.push_back({server.key, port, host, path, true});
        }
      }
    }
  }

  std::vector<std::unique_ptr<EchoUpstream>> ups;
  std::vector<std::string> dials;
  EchoUpstream fresh{"new"};
  std::vector<Request> requests;
};

// What a tool call must leave: for each request, whether its answer is
// right, given the answer before; an empty text means it is.
using Expect = std::function<std::string(const Request&, const Outcome& before,
                                         const Outcome& after)>;

TEST_F(ToolsOnGenerated, EveryEditHoldsForEveryRequestItConcerns) {
  Ports ports{freePort(), freePort()};
  const char* const kLiteral[] = {"a.test", "b.test", "shop.test", "blog.test",
                                  "x.w.test"};
  const char* const kTools[] = {"remove_site", "update_upstream",
                                "add_basic_auth", "add_path_route",
                                "add_response_header"};
  // Seeds that found faults stay, whatever the range covers.
  std::vector<std::uint32_t> seeds = {17, 18, 23};
  for (std::uint32_t s = 1; s <= 16; ++s) seeds.push_back(s);
  for (std::uint32_t seed : seeds) {
    bool remote = false;
    Scenario s = generate(seed, true, ports, &remote, dials);
    loadAndWait(s.apps);
    json::Value loaded = caddy->config();
    requestsOf(s, loaded);
    std::map<std::string, Outcome> base = answerAll();
    std::vector<std::string> names;
    for (const char* n : kLiteral) {
      if (hostsName(loaded["apps"], n))
        names.emplace_back(n);
    }
    if (names.empty())
      continue;
    bool decidable = s.knobs.empty() && !remote;
    for (std::size_t t = 0; t < std::size(kTools); ++t) {
      const std::string tool = kTools[t];
      const std::string name = names[(seed + t) % names.size()];
      SCOPED_TRACE("seed " + std::to_string(seed) + ": " + tool + " " + name +
                   "\n  apps: " + json::toCompact(s.apps));
      // Where the name has answers of its own, on a server that names it.
      std::set<std::string> naming, owned;
      for (const json::Member& m :
           loaded["apps"]["http"]["servers"].asObject()) {
        if (hostsName(m.value, name))
          naming.insert(m.key);
      }
      for (const Request& r : requests) {
        Request other = r;
        other.host = twin(name);
        if (sameName(r.host, name) && naming.count(r.server) != 0 &&
            !(base[key(r)] == base[key(other)]))
          owned.insert(key(r));
      }
      auto own = [&](const Request& r) { return owned.count(key(r)) != 0; };
      // The proxies that answer GET / of the name, and all it reaches.
      std::set<std::string> atRoot, reached;
      for (const Request& r : requests) {
        if (!sameName(r.host, name))
          continue;
        std::string p = proxyOf(base[key(r)]);
        if (p.empty())
          continue;
        reached.insert(p);
        if (r.path == "/")
          atRoot.insert(p);
      }

      std::string args = R"({"domain":")" + name + "\"";
      std::string reply;
      if (tool == "update_upstream" || tool == "add_path_route")
        args += R"(,"upstream":")" + fresh.dial() + "\"";
      if (tool == "add_path_route")
        args += R"(,"path":"/zz-new")";
      if (tool == "add_basic_auth")
        args += R"(,"username":"carl","password":"pw3")";
      if (tool == "add_response_header")
        args += R"(,"header":"X-T-New","value":"1")";
      args += "}";
      loadAndWait(s.apps);
      json::Value before = caddy->config();
      Session session(caddy->adminHost);
      ToolReply r = session.call(tool, args);
      json::Value after = caddy->config();
      if (r.isError) {
        EXPECT_TRUE(after == before) << "a refusal changes nothing: " << r.text;
        if (tool == "remove_site")
          ADD_FAILURE() << name << " is named by a route: " << r.text;
        if (tool == "update_upstream" && decidable && atRoot.size() == 1)
          ADD_FAILURE() << "one proxy (" << *atRoot.begin()
                        << ") answers GET / of " << name << ": " << r.text;
        continue;
      }
      if (tool == "update_upstream" && decidable && atRoot.empty() &&
          reached.size() != 1)
        ADD_FAILURE() << "no proxy answers GET / of " << name << " and "
                      << reached.size()
                      << " answer other paths, yet: " << r.text;
      std::vector<std::string> also = alsoServes(r.text);
      auto isAlso = [&](const std::string& host) {
        return std::any_of(also.begin(), also.end(), [&](const std::string& a) {
          if (a.starts_with("*.")) {
            std::size_t dot = host.find('.');
            return dot != std::string::npos &&
                   sameName(host.substr(dot), a.substr(1));
          }
          return sameName(a, host);
        });
      };
      std::set<std::string> changed = atRoot.empty() ? reached : atRoot;
      Expect expect = [&](const Request& q, const Outcome& was,
                          const Outcome& now) -> std::string {
        bool mine = sameName(q.host, name);
        if (!mine && !isAlso(q.host))
          return now == was ? "" : "was " + was.text();
        if (tool == "remove_site") {
          Request other = q;
          other.host = twin(name);
          const Outcome& free = base[key(other)];
          if (!mine)
            return now == was ? "" : "was " + was.text();
          return now == free ? ""
                             : "want " + free.text() + " as for " + twin(name);
        }
        if (q.credentials)
          return "";  // judged without them
        if (tool == "add_basic_auth") {
          // The name's answers that a catch-all or wildcard route gives
          // may go either way.
          if (mine && own(q) && now.status != 401)
            return "want 401 without the password";
          return "";
        }
        if (tool == "update_upstream") {
          std::string p = proxyOf(was);
          if (mine && !p.empty() && changed.count(p) != 0) {
            Outcome want = was;
            want.body = "new" + was.body.substr(p.size());
            return now == want ? "" : "want " + want.text();
          }
          if (mine && !(now == was))
            return "was " + was.text();
          return "";
        }
        if (tool == "add_path_route") {
          if (mine && q.path == "/zz-new/x" && own(q)) {
            if (was.status == 401)
              return now.status == 401 ? "" : "want 401 as before";
            return now.status == 200 && now.body == "new /zz-new/x"
                       ? ""
                       : "want \"new /zz-new/x\"";
          }
          if (mine && q.path != "/zz-new/x" && !(now == was))
            return "was " + was.text();
          return "";
        }
        // add_response_header: on every answer of the name's proxies.
        if (mine && own(q) && !proxyOf(was).empty()) {
          Outcome want = was;
          want.guards.push_back("X-T-New");
          std::sort(want.guards.begin(), want.guards.end());
          return now == want ? "" : "want " + want.text();
        }
        if (mine && !(withoutMark(now, "X-T-New") == was))
          return "was " + was.text();
        return "";
      };
      freshConnections();
      // Two rounds: Caddy's old server may still answer right after the
      // change, so what the first finds wrong is asked once more.
      std::vector<const Request*> doubtful;
      for (const Request& q : requests) {
        // The new account's bcrypt makes each request with other
        // credentials slow, and nothing here judges them.
        if (q.credentials && tool == "add_basic_auth")
          continue;
        Outcome now = observe(q.port, q.host, q.path, headersOf(q));
        if (!expect(q, base[key(q)], now).empty())
          doubtful.push_back(&q);
      }
      if (!doubtful.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      freshConnections();
      std::vector<std::string> wrong;
      for (const Request* q : doubtful) {
        Outcome now = observe(q->port, q->host, q->path, headersOf(*q));
        std::string why = expect(*q, base[key(*q)], now);
        if (!why.empty())
          wrong.push_back(key(*q) + ": " + now.text() + ", " + why);
      }
      std::string lines;
      for (std::size_t i = 0; i < wrong.size() && i < 6; ++i)
        lines += "  " + wrong[i] + "\n";
      EXPECT_TRUE(wrong.empty())
          << r.text << "\n"
          << wrong.size() << " requests answer wrong after it:\n"
          << lines;
    }
  }
}

}  // namespace
}  // namespace routelark::testing::diff
